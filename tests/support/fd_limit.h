// Runs a call in a process that has no descriptor left to open.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace vekar_test {

// Lowers the descriptor limit to the lowest free descriptor for the duration
// of `f`, so that any open inside it fails with EMFILE; returns f's result.
// The limit is restored before returning.
template <typename F>
auto with_no_free_descriptor(F&& f) -> decltype(f()) {
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  int lowest = dup(2);
  close(lowest);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  setrlimit(RLIMIT_NOFILE, &tight);
  auto result = f();
  setrlimit(RLIMIT_NOFILE, &saved);
  return result;
}

}  // namespace vekar_test
