#include "state_mutex.h"

#include <chrono>

namespace emu {
namespace {

// Longer than a few holders' turns, shorter than a sleeper's wake-up on a
// virtual machine; a holder that was preempted costs a waiter no more.
constexpr std::chrono::microseconds kSpinBudget{20};
// Pauses between looks at the clock.
constexpr int kPausesPerLook = 16;

inline void pause_once() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// Whether the mutex looks free, read without writing to it (so that the
// spinners do not take its cache line from the holder); where the word is
// not known, always.
inline bool looks_free(pthread_mutex_t* mu) {
#ifdef __GLIBC__
  return __atomic_load_n(&mu->__data.__lock, __ATOMIC_RELAXED) == 0;
#else
  (void)mu;
  return true;
#endif
}

}  // namespace

void StateMutex::lock_contended() {
  using Clock = std::chrono::steady_clock;  // the emulator's clock
  const Clock::time_point until = Clock::now() + kSpinBudget;
  do {
    for (int i = 0; i < kPausesPerLook; ++i) {
      pause_once();
      if (looks_free(&mu_) && pthread_mutex_trylock(&mu_) == 0) return;
    }
  } while (Clock::now() < until);
  pthread_mutex_lock(&mu_);
}

}  // namespace emu
