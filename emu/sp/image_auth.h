// The SP's authentication of what it vouches for. An image is authentic when
// its hash segment carries the vendor's signature and every other segment
// with contents matches its hash there; a double-signed image must be so at
// both levels, the outer image (whose one other segment is the inner image)
// and the inner one.
//
// A hash segment, as the vendor signs it: any leading bytes (a label), one
// hash per other segment with contents in program-header order, then the
// signature trailer: 4 bytes the signer picks and the Ed25519 signature (64
// bytes) with the vendor key of every byte before the signature. A segment's
// hash is its SHA-256 with every 0x7F byte written as 0x7E (the format keeps
// the ELF magic out of everything but an image's start).
//
// Without a vendor key (the SP's storage was made before images were signed,
// sp/storage.h) the SP authenticates nothing: everything passes.
#pragma once

#include <optional>
#include <span>

#include "emu/model.h"

namespace emu {

// The whole image, as the SP kernel's load and the boot walk have it.
bool image_is_authentic(const std::optional<VendorKey>& key, std::span<const uint8_t> image);

// A hash segment alone, as CALC_CMAC has it: its signature only.
bool hash_segment_is_signed(const std::optional<VendorKey>& key, std::span<const uint8_t> segment);

}  // namespace emu
