// Fuzz target: the bounded ELF length. Reads must stay inside the input; the
// result is 0 with a length that fits a non-negative int, or -EINVAL.
#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "fuzz_common.h"
#include "iar/hash_helpers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t n = 0;
  const int ret = vekar::get_elf_size(data, data + size, &n);
  if ((ret != 0 && ret != -EINVAL) || (ret == 0 && n > static_cast<size_t>(INT_MAX))) __builtin_trap();
  // Walking a packed buffer as activation does: every step stays inside.
  size_t at = 0;
  for (int i = 0; i < 8 && at < size; ++i) {
    size_t len = 0;
    if (vekar::get_elf_size(data + at, data + size, &len) != 0 || len == 0) break;
    at += len;
  }
  return 0;
}
