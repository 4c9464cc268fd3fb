// The vendor's signature of an SP image. The hash segment of a signed image
// holds, after its label field, one hash per other segment with contents (in
// program-header order; the headers segment, which covers the ELF header and
// the program-header table, is one of them), then a signature trailer: a
// 4-byte word the signer picks and the Ed25519 signature (64 bytes) of every
// byte of the hash segment before the signature. A segment's hash is its
// SHA-256 with every 0x7F byte written as 0x7E, and the signer picks the word
// so that the signature holds no 0x7F either: the ELF magic appears in a
// firmware file only where an image starts.
//
// The builders of image_builder.h sign every automatic hash segment with the
// process's signing key; with none set, the signature is 64 zero bytes (an
// unsigned image, which the emulated SP refuses).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace vekar_test {

using Bytes = std::vector<uint8_t>;

// An Ed25519 private key, its 32 raw bytes (the vendor key of a state
// directory, DIR/sp/vendor_key).
using VendorKey = std::array<uint8_t, 32>;

inline constexpr size_t SEGMENT_HASH_SIZE = 32;
inline constexpr size_t SIGNATURE_SIZE = 64;
inline constexpr size_t SIGNATURE_TRAILER_SIZE = 4 + SIGNATURE_SIZE;

// The key the builders sign with, for the whole process (a test's main sets
// the sandbox's vendor key). Safe to call from any thread.
void set_signing_key(const std::optional<VendorKey>& key);
std::optional<VendorKey> signing_key();

// Another signing key while it lives (a badly signed image: a key that is not
// the vendor's, or none); the previous one comes back after.
class ScopedSigningKey {
 public:
  explicit ScopedSigningKey(const std::optional<VendorKey>& key);
  ~ScopedSigningKey();
  ScopedSigningKey(const ScopedSigningKey&) = delete;
  ScopedSigningKey& operator=(const ScopedSigningKey&) = delete;

 private:
  std::optional<VendorKey> previous_;
};

// A fresh random key (never the vendor's).
VendorKey random_vendor_key();

// The public half of a key (32 bytes).
std::array<uint8_t, 32> vendor_public_key(const VendorKey& key);

// A segment's hash as a hash segment lists it.
Bytes segment_hash(std::span<const uint8_t> segment);

// `message` followed by the signature trailer, signed with the signing key.
Bytes append_signature(Bytes message);

}  // namespace vekar_test
