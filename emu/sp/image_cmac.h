// The SP's own reading of an image and its CMAC: AES-128-CMAC with the device
// key over the bytes of the image's hash segment (program-header type 0, flags
// 0x02000000). A double-signed image (fewer than 5 program headers) is
// unwrapped first: its type-1 segment with flags 0x08000005 is the inner
// image, read within its own length. Independent of the library's ELF code.
#pragma once

#include <stdint.h>

#include <optional>
#include <span>

#include "emu/model.h"

namespace emu {

// The hash segment of an image; nothing when the image is not a well-formed
// 32-bit little-endian ARM ELF, or has no hash segment inside it.
std::optional<std::span<const uint8_t>> find_hash_segment(std::span<const uint8_t> image);

// AES-128-CMAC of `bytes` with `key`.
Cmac aes_cmac(const DeviceKey& key, std::span<const uint8_t> bytes);

}  // namespace emu
