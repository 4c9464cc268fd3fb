// The mutex of the emulator's state: a pthread mutex that spins a little
// before it sleeps (glibc's adaptive kind, where there is one). Its holders
// keep it briefly (a command's driver and SP steps; never across a wait or
// an SP app's heavy work), while the emulator host's connection threads take
// it for every forwarded command: on a virtual machine a sleep and the
// wake-up after it cost many times the whole critical section, and spinning
// first keeps a contended command from sleeping.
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

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace emu
