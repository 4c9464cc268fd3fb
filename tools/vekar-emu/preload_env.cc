#include "preload_env.h"

#include <stdlib.h>

namespace vekar_emu {

void set_preload_env(const std::string& preload) {
  std::string ld = preload;
  if (const char* old = getenv("LD_PRELOAD"); old != nullptr && *old) ld += std::string(":") + old;
  setenv("LD_PRELOAD", ld.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  // An instrumented emulator preloaded ahead of the sanitizer runtime is fine.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = getenv("ASAN_OPTIONS"); old != nullptr && *old) asan = std::string(old) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
}

}  // namespace vekar_emu
