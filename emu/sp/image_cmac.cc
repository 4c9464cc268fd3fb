/*
 * Locates the hash segment of a 32-bit ELF image and calculates AES-CMACs with OpenSSL.
 * find_hash_segment checks the header and its table, then picks a segment by type and flags; an
 * image with few program headers is taken as a wrapper, and the search moves to the ELF image
 * inside it. The spans it returns point into the caller's bytes, which must outlive them. aes_cmac
 * works independently of that search and keeps no state between calls.
 */
#include "sp/image_cmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace emu {
namespace {

constexpr uint32_t kHashType = 0, kHashFlags = 0x02000000;
constexpr uint32_t kInnerType = 1, kInnerFlags = 0x08000005;
constexpr size_t kEhdrSize = 52, kPhdrSize = 32;
constexpr uint16_t kMaxPhnum = 16;
constexpr uint16_t kDoubleSignedBelow = 5;

// The caller must have checked that the bytes exist. memcpy allows any alignment, and the value is
// taken in the host's byte order.
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t u16(std::span<const uint8_t> b, size_t at) {
  uint16_t v;
  memcpy(&v, b.data() + at, 2);
  return v;
}

struct Phdrs {
  size_t offset = 0;
  uint16_t count = 0;
};

// The program-header table of a well-formed image.
std::optional<Phdrs> program_headers(std::span<const uint8_t> image) {
  if (image.size() < kEhdrSize) return std::nullopt;
  // Class 1 and data encoding 1: 32-bit, little-endian. The next line demands machine 40 (ARM) and
  // 32-byte table entries.
  if (memcmp(image.data(), "\x7F" "ELF", 4) != 0 || image[4] != 1 || image[5] != 1) return std::nullopt;
  if (u16(image, 18) != 40 || u16(image, 42) != kPhdrSize) return std::nullopt;
  const uint16_t phnum = u16(image, 44);
  // Held in 64 bits so that the sum below cannot wrap: offset 0xFFFFFFF0 plus one 32-byte entry
  // gives 0x100000010, not 0x10.
  const uint64_t phoff = u32(image, 28);
  if (phnum > kMaxPhnum || phoff + uint64_t{phnum} * kPhdrSize > image.size()) return std::nullopt;
  return Phdrs{static_cast<size_t>(phoff), phnum};
}

// The segment of this type and flags (the last such entry), if it lies
// inside the image and has contents.
std::optional<std::span<const uint8_t>> segment(std::span<const uint8_t> image, const Phdrs& ph, uint32_t type,
                                                uint32_t flags) {
  std::optional<std::span<const uint8_t>> found;
  for (uint16_t i = 0; i < ph.count; ++i) {
    const size_t at = ph.offset + size_t{i} * kPhdrSize;
    if (u32(image, at) != type || u32(image, at + 24) != flags) continue;
    const uint64_t offset = u32(image, at + 4), filesz = u32(image, at + 16);
    if (filesz == 0 || offset + filesz > image.size()) {
      // The last matching entry decides even when it is unusable: it discards a good one found
      // before it.
      found.reset();
      continue;
    }
    found = image.subspan(static_cast<size_t>(offset), static_cast<size_t>(filesz));
  }
  return found;
}

}  // namespace

std::optional<std::span<const uint8_t>> find_hash_segment(std::span<const uint8_t> image) {
  auto ph = program_headers(image);
  if (!ph) return std::nullopt;
  // Unwraps one layer at most, since the inner image's own count is not compared again. Offsets
  // found from here on are relative to the inner image.
  if (ph->count < kDoubleSignedBelow) {
    auto inner = segment(image, *ph, kInnerType, kInnerFlags);
    if (!inner) return std::nullopt;
    image = *inner;
    ph = program_headers(image);
    if (!ph) return std::nullopt;
  }
  return segment(image, *ph, kHashType, kHashFlags);
}

Cmac aes_cmac(const DeviceKey& key, std::span<const uint8_t> bytes) {
  Cmac out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char cipher[] = "AES-128-CBC";
  // Length 0 lets OpenSSL measure the cipher name itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  size_t len = 0;
  // The chain stops at the first failure, and a tag of other than the full length counts as one.
  // Both frees accept null, so they serve each outcome.
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, bytes.data(), bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) {
    // The SP cannot go on without its crypto engine.
    fprintf(stderr, "vekar-emu: AES-CMAC failed\n");
    abort();
  }
  return out;
}

}  // namespace emu
