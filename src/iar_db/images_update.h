// Internal step of the image update check, for its tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vekar {

// Reads the firmware file at path into work (IAR_WORK_BUF_SIZE bytes),
// bounded by the buffer, not by the file's size: *size is the size examined
// first, *used the bytes read. 0; -EFAULT after its message when the count
// read differs from the size (a file larger than the buffer, or one that
// cannot be read).
int read_update_fw_file(const char* path, uint8_t* work, uint64_t* size, size_t* used);

}  // namespace vekar
