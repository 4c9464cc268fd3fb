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

// Reads the record, or its first buf_size bytes: the count read; -EFAULT for a
// record that is not a regular file or whose size is not its kind's (see
// db_file_reader.h); another negative value.
int get_image_data(const char* name, uint8_t* buf, size_t buf_size, iar_db_file_type type);

}  // namespace vekar
