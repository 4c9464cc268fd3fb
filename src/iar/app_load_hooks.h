// Internal part of the IAR hooks around app loading.
#pragma once

#include <stdint.h>

namespace vekar {

// Records a refused image as a pending update: its hash as ".hsh.new" and
// its hash segment as ".hsg". 0 or a negative value.
int create_iar_data(const char* file_name, const uint8_t* image, uint64_t image_size);

}  // namespace vekar
