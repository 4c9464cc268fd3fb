#include "state_mutex.h"

#include <time.h>

namespace emu {
namespace {

// Longer than a few holders' turns, shorter than a sleeper's wake-up on a
// virtual machine; a holder that was preempted costs a waiter no more.
constexpr long kSpinBudgetNs = 20000;
// Pauses between looks at the clock.
constexpr int kPausesPerLook = 16;

inline void pause_once() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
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
  const long until = now_ns() + kSpinBudgetNs;
  do {
    for (int i = 0; i < kPausesPerLook; ++i) {
      pause_once();
      if (looks_free(&mu_) && pthread_mutex_trylock(&mu_) == 0) return;
    }
  } while (now_ns() < until);
  pthread_mutex_lock(&mu_);
}

}  // namespace emu
