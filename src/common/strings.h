// Bounded string helpers.
#pragma once

#include <stddef.h>
#include <string.h>

namespace vekar {

// Copies src into dst (dst_size bytes) with truncation and a terminator.
// Returns strlen(src), so a result >= dst_size means the copy was cut.
inline size_t copy_str(char* dst, size_t dst_size, const char* src) {
  size_t len = strlen(src);
  if (dst_size != 0) {
    size_t n = len < dst_size - 1 ? len : dst_size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

// Copies src into dst (dst_size bytes, dst_size > 0) with truncation and a
// terminator, reading at most dst_size bytes of src, so src need not be
// terminated. Returns whether src fitted (a terminator within dst_size - 1
// characters).
inline bool copy_str_bounded(char* dst, size_t dst_size, const char* src) {
  size_t len = strnlen(src, dst_size);
  size_t n = len < dst_size - 1 ? len : dst_size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return len < dst_size;
}

// Appends src to the string in dst with truncation; returns the length the
// whole string would have had.
inline size_t append_str(char* dst, size_t dst_size, const char* src) {
  size_t used = strnlen(dst, dst_size);
  if (used == dst_size) return used + strlen(src);
  return used + copy_str(dst + used, dst_size - used, src);
}

}  // namespace vekar
