/*
 * Checks a hash segment's Ed25519 signature, then compares the hashes listed in it with the
 * image's other segments. The signature comes first, so the list is known to be the key holder's
 * before a hash is compared. For a double-signed image the outer level must pass before the inner
 * image is looked up and put through the same check. Without a vendor key both public functions
 * return true without reading the bytes.
 */
#include "sp/image_auth.h"

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <memory>

#include "sp/image_elf.h"

namespace emu {
namespace {

constexpr size_t kHashSize = 32;
constexpr size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

bool signature_verifies(const VendorKey& key, std::span<const uint8_t> message,
                        std::span<const uint8_t> signature) {
  // The SP uses the public half only; the key pair is derived from the
  // storage's private key.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool signed_with(const VendorKey& key, std::span<const uint8_t> segment) {
  // A shorter segment would make the subtraction below wrap round.
  if (segment.size() < kSignatureSize) return false;
  // A 100-byte segment splits into 36 signed bytes and the 64-byte signature.
  const size_t signed_size = segment.size() - kSignatureSize;
  return signature_verifies(key, segment.first(signed_size), segment.subspan(signed_size));
}

std::array<uint8_t, kHashSize> hash_of(std::span<const uint8_t> bytes) {
  std::array<uint8_t, kHashSize> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    digest.fill(0x7F);  // matches no listed hash: a listed one never holds 0x7F
    return digest;
  }
  // The failure return above must stay ahead of this step, which would turn its 0x7F fill into
  // 0x7E bytes, a value a list can hold.
  std::replace(digest.begin(), digest.end(), uint8_t{0x7F}, uint8_t{0x7E});
  return digest;
}

// One level of an image: the signature of its hash segment and the hashes of
// its other segments with contents.
bool level_is_authentic(const VendorKey& key, std::span<const uint8_t> image) {
  auto segments = elf_segments(image);
  auto hash_seg = find_segment(image, kHashSegType, kHashSegFlags);
  if (!segments || !hash_seg || !signed_with(key, *hash_seg)) return false;
  std::vector<std::span<const uint8_t>> hashed;
  for (const ElfSegment& s : *segments) {
    // A skipped segment takes no place in the list, so the index below counts only the hashed
    // ones.
    if (s.bytes.empty() || (s.type == kHashSegType && s.flags == kHashSegFlags)) continue;
    hashed.push_back(s.bytes);
  }
  // The hashes end where the signature trailer begins.
  const size_t trailer = 4 + kSignatureSize;
  if (hash_seg->size() < trailer + kHashSize * hashed.size()) return false;
  // Counted back from the end, so the label may have any length: with two hashes in a 140-byte
  // segment the list starts at 140 - 68 - 64 = 8.
  const uint8_t* listed = hash_seg->data() + hash_seg->size() - trailer - kHashSize * hashed.size();
  for (size_t i = 0; i < hashed.size(); ++i) {
    if (memcmp(hash_of(hashed[i]).data(), listed + kHashSize * i, kHashSize) != 0) return false;
  }
  return true;
}

}  // namespace

bool image_is_authentic(const std::optional<VendorKey>& key, std::span<const uint8_t> image) {
  if (!key) return true;
  if (!level_is_authentic(*key, image)) return false;
  if (!is_double_signed(image)) return true;
  auto inner = inner_image(image);
  return inner && level_is_authentic(*key, *inner);
}

bool hash_segment_is_signed(const std::optional<VendorKey>& key, std::span<const uint8_t> segment) {
  return !key || signed_with(*key, segment);
}

}  // namespace emu
