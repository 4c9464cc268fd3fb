/*
 * Picks the bytes that stand for an image and computes their AES-CMAC. The span from
 * find_hash_segment is what aes_cmac is then given; it points into the caller's image, so that
 * memory must outlive it.
 */
#include "sp/image_cmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sp/image_elf.h"

namespace emu {

std::optional<std::span<const uint8_t>> find_hash_segment(std::span<const uint8_t> image) {
  if (is_double_signed(image)) {
    auto inner = inner_image(image);
    if (!inner) return std::nullopt;
    // From here on, offsets count from the inner image's start and are bounded by its length.
    image = *inner;
  }
  return find_segment(image, kHashSegType, kHashSegFlags);
}

Cmac aes_cmac(const DeviceKey& key, std::span<const uint8_t> bytes) {
  Cmac out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // A writable array, because the parameter constructor takes a non-const pointer; its size
  // argument 0 means strlen.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  size_t len = 0;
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
