// Wiping memory that is about to be freed, so that the wipe survives the
// optimiser: a plain memset of memory nobody reads again may be dropped.
#pragma once

#include <stddef.h>
#include <string.h>

namespace vekar {

// Zeroes n bytes at p. The empty asm statement, which may read the memory
// through p, keeps the compiler from treating the stores as dead. Works with
// every C library (the platform's has no explicit_bzero).
inline void secure_zero(void* p, size_t n) {
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace vekar
