// Signal set-up for tests of interrupted driver calls.
#pragma once

#include <signal.h>
#include <string.h>

namespace vekar_test {

// Installs `handler` for SIGUSR2 without SA_RESTART, so that the signal makes
// a blocked system call fail with EINTR. Returns sigaction's result.
inline int install_interrupting_sigusr2(void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  return sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace vekar_test
