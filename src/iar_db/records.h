// One record of the IAR database: written into the persist directory, read
// from the directory the image's type selects.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "iar_db/image_names.h"

namespace vekar {

// Replaces the record of this kind with size bytes of data. 0; -EFAULT after
// a short write; -errno; -1 when closing the file fails.
int store_image_data(const char* name, const uint8_t* data, size_t size, iar_db_file_type type);

// Reads up to buf_size bytes of the record: the count read, or a negative value.
int get_image_data(const char* name, uint8_t* buf, size_t buf_size, iar_db_file_type type);

}  // namespace vekar
