// Copies of whole images in the IAR database.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace vekar {

// Copies n bytes from *src to *dst in chunks of 4096 bytes. 0; -EINVAL for a
// null reference or stream; -EFAULT after a short read or write. The streams
// stay open.
int copy_files(FILE** src, FILE** dst, int64_t n);

}  // namespace vekar
