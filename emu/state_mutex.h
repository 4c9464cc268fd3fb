// The mutex of the emulator's state: a pthread mutex that a contended locker
// spins on for a while before it sleeps. Its holders keep it briefly (a
// command's driver and SP steps, about a microsecond; never across a wait or
// an SP app's heavy work), while the emulator host's connection threads take
// it for every forwarded command. On a virtual machine a sleeping waiter's
// wake-up costs tens of microseconds, many times the whole critical section,
// and under load the waiters that slept made most of a command's wait:
// spinning first lets a contended command take the lock as it is let go.
//
// It and its two scoped holders carry the thread-safety annotations, so that
// the clang build checks what needs the lock (REQUIRES(s.mu)):
//   StateGuard lock(s.mu);   held to the end of the scope
//   Lock lock(s.mu);         the same, and let go and taken again meanwhile
//                            (a wait; kernel/waits.h)
#pragma once

#include <pthread.h>

#include <vekar_base/thread_annotations.h>

namespace emu {

class CAPABILITY("mutex") StateMutex {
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

  void lock() ACQUIRE() {
    if (pthread_mutex_trylock(&mu_) != 0) lock_contended();
  }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() RELEASE() { pthread_mutex_unlock(&mu_); }

 private:
  // Spins for up to kSpinBudget (state_mutex.cc), then sleeps until it is
  // woken with the lock.
  void lock_contended();

  pthread_mutex_t mu_;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY StateGuard {
 public:
  explicit StateGuard(StateMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~StateGuard() RELEASE() { mu_.unlock(); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
  StateMutex& mu_;
};

// Holds the mutex from its construction, may let it go and take it again,
// and lets it go at its end if held.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(StateMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~Lock() RELEASE() {
    if (owns_) mu_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    owns_ = true;
  }
  void unlock() RELEASE() {
    owns_ = false;
    mu_.unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  StateMutex& mu_;
  bool owns_ = true;
};

}  // namespace emu
