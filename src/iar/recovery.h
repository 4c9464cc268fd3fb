// Recovery's per-image step. Internal to the IAR engine.
#pragma once

#include <stdint.h>

namespace vekar {

// Records one image with placeholders: for the firmware, a copy of its files;
// for a non-UEFI app, a copy of its image; for both, the placeholder hash; for
// every image, the placeholder CMAC. 0, or the first failing store's result.
int store_image_and_create_iar_db_files(const char* name, bool is_firmware, bool is_uefi);

// The SP's own IAR state from the last word of health check 5: 0 with *state,
// or the health check's negative result after its message under `routine`.
int sp_iar_state_from_health(uint32_t* state, const char* routine);

}  // namespace vekar
