// Recovery's per-image step. Internal to the IAR engine.
#pragma once

namespace vekar {

// Records one image with placeholders: for the firmware, a copy of its files;
// for a non-UEFI app, a copy of its image; for both, the placeholder hash; for
// every image, the placeholder CMAC. 0, or the first failing store's result.
int store_image_and_create_iar_db_files(const char* name, bool is_firmware, bool is_uefi);

}  // namespace vekar
