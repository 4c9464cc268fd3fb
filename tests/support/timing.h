// Measures how long a call takes, for tests of real-time waits.
#pragma once

#include <chrono>

namespace vekar_test {

template <typename F>
double seconds_of(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
long millis_of(F&& f) {
  return static_cast<long>(seconds_of(static_cast<F&&>(f)) * 1000.0);
}

}  // namespace vekar_test
