// The mutex of the emulator's state: a pthread mutex that a contended locker
// spins on for a while before it sleeps. Its holders keep it briefly (a
// command's driver and SP steps, about a microsecond; never across a wait or
// an SP app's heavy work), while the emulator host's connection threads take
// it for every forwarded command. On a virtual machine a sleeping waiter's
// wake-up costs tens of microseconds, many times the whole critical section,
// and under load the waiters that slept made most of a command's wait:
// spinning first lets a contended command take the lock as it is let go.
#pragma once

#include <pthread.h>

namespace emu {

class StateMutex {
 public:
  StateMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~StateMutex() { pthread_mutex_destroy(&mu_); }
  StateMutex(const StateMutex&) = delete;
  StateMutex& operator=(const StateMutex&) = delete;

  void lock() {
    if (pthread_mutex_trylock(&mu_) != 0) lock_contended();
  }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  // Spins for up to kSpinBudget (state_mutex.cc), then sleeps until it is
  // woken with the lock.
  void lock_contended();

  pthread_mutex_t mu_;
};

}  // namespace emu
