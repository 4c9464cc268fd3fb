// The placeholder records that recovery writes for images whose real records
// it cannot know: the hash 0x61, 0x62, ... 0x80 and, as CMAC, its first 16
// bytes. The boot check and the post-load hook later replace the CMACs with
// the SP's; a placeholder never replaces a real record when UEFI records are
// moved into the KIV NVM directory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "iar_db/image_names.h"

namespace vekar {

struct iar_placeholders {
  uint8_t hash[IAR_DB_HASH_SIZE];
  constexpr iar_placeholders() : hash() {
    for (size_t i = 0; i < IAR_DB_HASH_SIZE; ++i) hash[i] = static_cast<uint8_t>(0x61 + i);
  }
};
inline constexpr iar_placeholders kIarPlaceholders;
static_assert(kIarPlaceholders.hash[0] == 0x61 && kIarPlaceholders.hash[IAR_DB_HASH_SIZE - 1] == 0x80);

// Whether size bytes at data are the placeholder hash or the placeholder CMAC.
inline bool is_placeholder_record(const uint8_t* data, size_t size) {
  if (size != IAR_DB_HASH_SIZE && size != IAR_DB_CMAC_SIZE) return false;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != kIarPlaceholders.hash[i]) return false;
  }
  return true;
}

}  // namespace vekar
