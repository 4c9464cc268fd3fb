// Internal parts of app loading: the file-name rule, the swap size and the
// app buffer size.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vekar {

inline constexpr size_t APP_FILE_NAME_SIZE = 20;  // the IAR name taken from a path
inline constexpr size_t APP_PATH_SCAN_LEN = 200;  // characters of a path searched for its last '/'
inline constexpr int APP_MIN_PHNUM = 5;
inline constexpr uint32_t APP_BUF_SIZE_MASK = 0x7F0000;

// The file name of a path (what follows its last '/', cut to 19 characters,
// up to its last '.') into name (APP_FILE_NAME_SIZE bytes). 0 or -EINVAL.
int get_file_name_from_path(const char* path, char* name);

// The memory the app needs beyond its image, from the program headers of the
// image (or of the inner image of a double-signed one). 0 with *swap_size set;
// -EINVAL for an image that fails the checks. Sums that do not fit 32 bits
// are not wrapped: *swap_size is then above 0xFFFFFFFF (an app too big).
int calc_app_swap_size(const uint8_t* image_buf, uint64_t image_size, uint64_t* swap_size);

// (image_size + 0xFFFF + swap_size) & 0x7F0000: whole 64 KiB units. Both
// sizes are at most 1 MiB here.
inline uint32_t app_buf_size_for(uint32_t image_size, uint32_t swap_size) {
  return (image_size + 0xFFFFu + swap_size) & APP_BUF_SIZE_MASK;
}

}  // namespace vekar
