// The one way tests wait for something another thread or process brings
// about: look again, a short pause apart, until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace vekar_test {

// True once `done()` holds; false when it still does not after `timeout`.
// A zero pause only yields between the looks, for a wait that must not fall
// asleep (a start gate for threads meant to race).
template <typename Pred>
bool wait_until(Pred&& done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::microseconds pause = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    if (pause.count() > 0) {
      std::this_thread::sleep_for(pause);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

}  // namespace vekar_test
