// Fuzz target: the bounded ELF length. Reads must stay inside the input; a
// length is either -1 or a non-negative int.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_common.h"
#include "iar/hash_helpers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int n = vekar::get_elf_size(data, data + size);
  if (n < -1) __builtin_trap();
  // Walking a packed buffer as activation does: every step stays inside.
  size_t at = 0;
  for (int i = 0; i < 8 && at < size; ++i) {
    int len = vekar::get_elf_size(data + at, data + size);
    if (len <= 0) break;
    at += static_cast<size_t>(len);
  }
  return 0;
}
