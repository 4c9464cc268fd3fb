// The vendor's signature of an SP image (see image_signature.h).
#include "image_signature.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace vekar_test {
namespace {

// Guards g_signing_key. Both accessors copy the whole optional under this lock, so no caller holds
// a reference into it.
std::mutex g_key_mu;
std::optional<VendorKey> g_signing_key;

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "image_signature: %s\n", what);
  abort();
}

bool has_7f(std::span<const uint8_t> b) { return std::find(b.begin(), b.end(), 0x7F) != b.end(); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey private_key(const VendorKey& key) {
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!p) die("not an Ed25519 key");
  return p;
}

std::array<uint8_t, SIGNATURE_SIZE> sign(const VendorKey& key, std::span<const uint8_t> message) {
  Pkey p = private_key(key);
  std::array<uint8_t, SIGNATURE_SIZE> sig{};
  // Goes in as the room in sig and comes back as the bytes written, hence the comparison with
  // sig.size() below.
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing; it also needs the one-shot
  // EVP_DigestSign rather than update and final calls.
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, p.get()) == 1 &&
                  EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1 && len == sig.size();
  // Runs before the result is tested, on success and failure alike; a null context is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok) die("Ed25519 signing failed");
  return sig;
}

}  // namespace

void set_signing_key(const std::optional<VendorKey>& key) {
  std::lock_guard<std::mutex> lock(g_key_mu);
  g_signing_key = key;
}

std::optional<VendorKey> signing_key() {
  std::lock_guard<std::mutex> lock(g_key_mu);
  return g_signing_key;
}

// Saving and replacing take the lock separately, so scopes must nest, not overlap across threads,
// for the right key to come back.
ScopedSigningKey::ScopedSigningKey(const std::optional<VendorKey>& key) : previous_(signing_key()) {
  set_signing_key(key);
}

ScopedSigningKey::~ScopedSigningKey() { set_signing_key(previous_); }

VendorKey random_vendor_key() {
  VendorKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) die("no random bytes");
  return key;
}

std::array<uint8_t, 32> vendor_public_key(const VendorKey& key) {
  Pkey p = private_key(key);
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &len) != 1 || len != pub.size()) die("no public key");
  return pub;
}

Bytes segment_hash(std::span<const uint8_t> segment) {
  Bytes digest(SEGMENT_HASH_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(segment.data(), segment.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    die("SHA-256 failed");
  }
  // Anything compared with this digest needs the same substitution: bytes 7F 45 are listed as 7E
  // 45.
  std::replace(digest.begin(), digest.end(), uint8_t{0x7F}, uint8_t{0x7E});
  return digest;
}

// A 100-byte message grows to 168: the word at 100 to 103, the signature at 104 to 167.
Bytes append_signature(Bytes message) {
  const size_t word_at = message.size();
  message.resize(word_at + SIGNATURE_TRAILER_SIZE, 0);
  // One copy serves every try, even if another thread changes the key meanwhile.
  const std::optional<VendorKey> key = signing_key();
  if (!key) return message;  // unsigned: a zero word and a zero signature
  // The word counts up, skipping values with a 0x7F byte, until the
  // signature has none (about one try in five needs a second).
  for (uint32_t word = 0;; ++word) {
    uint8_t w[4];
    // Little-endian whatever the host: word 0x180 gives 80 01 00 00.
    for (int i = 0; i < 4; ++i) w[i] = static_cast<uint8_t>(word >> (8 * i));
    // Word 127 (7F 00 00 00) is dropped here without the cost of signing.
    if (has_7f(w)) continue;
    memcpy(message.data() + word_at, w, 4);
    // Ed25519 is deterministic, so only a changed word can give a different signature.
    const auto sig = sign(*key, std::span<const uint8_t>(message).first(word_at + 4));
    if (has_7f(sig)) continue;
    memcpy(message.data() + word_at + 4, sig.data(), sig.size());
    return message;
  }
}

}  // namespace vekar_test
