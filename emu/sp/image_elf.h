// The SP's own reading of an SP image: a 32-bit little-endian ARM ELF file,
// its program headers and segments, and the inner image of a double-signed
// image (fewer than 5 program headers: the type-1 segment with flags
// 0x08000005, read within its own length). Independent of the library's ELF
// code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <vector>

namespace emu {

inline constexpr uint32_t kHashSegType = 0, kHashSegFlags = 0x02000000;

// One program header's segment: its type, flags and the bytes it names
// (empty when its file size is 0).
struct ElfSegment {
  uint32_t type = 0;
  uint32_t flags = 0;
  std::span<const uint8_t> bytes;
};

// Every program header's segment of a well-formed image, in header order;
// nothing when the image is not a well-formed 32-bit little-endian ARM ELF
// or one of its segments with contents reaches beyond it.
std::optional<std::vector<ElfSegment>> elf_segments(std::span<const uint8_t> image);

// The segment of this type and flags (the last such entry), if it lies
// inside the image and has contents.
std::optional<std::span<const uint8_t>> find_segment(std::span<const uint8_t> image, uint32_t type, uint32_t flags);

// The inner image of a double-signed image; nothing for a single-signed one
// (or a malformed image).
std::optional<std::span<const uint8_t>> inner_image(std::span<const uint8_t> image);

// Whether the image is double signed (a well-formed image with fewer than 5
// program headers).
bool is_double_signed(std::span<const uint8_t> image);

}  // namespace emu
