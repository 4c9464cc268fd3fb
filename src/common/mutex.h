// A mutex, its scoped locks and a condition variable that carry the
// thread-safety annotations (the standard library's own carry none here).
// They behave as std::mutex, std::lock_guard, std::unique_lock and
// std::condition_variable; the mutex also satisfies the standard's Lockable
// requirements, so std::lock_guard<vekar::mutex> works too.
//
// A condition wait's predicate runs with the lock held; it says so with
// REQUIRES on the lambda:
//   cond.wait(lock, [&]() REQUIRES(state.lock) { return state.ready; });
#pragma once

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "common/thread_annotations.h"

namespace vekar {

class CAPABILITY("mutex") mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds the mutex (for code it cannot
  // follow, such as a callback run under the lock).
  void assert_held() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// A capability with no lock of its own: it stands, in the analysis, for a
// family of locks picked at run time (a channel name's exchange guard), so
// that holding one of them is checked against the lock order like any other
// lock. Whoever takes one of the family's locks calls acquire() after it
// and release() before letting it go; both do nothing at run time.
class CAPABILITY("mutex") lock_family {
 public:
  lock_family() = default;
  lock_family(const lock_family&) = delete;
  lock_family& operator=(const lock_family&) = delete;

  void acquire() ACQUIRE() {}
  void release() RELEASE() {}
};

class SCOPED_CAPABILITY lock_guard {
 public:
  explicit lock_guard(mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~lock_guard() RELEASE() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex& m_;
};

class SCOPED_CAPABILITY unique_lock {
 public:
  explicit unique_lock(mutex& m) ACQUIRE(m) : lock_(m.native()) {}
  unique_lock(mutex& m, std::defer_lock_t) EXCLUDES(m) : lock_(m.native(), std::defer_lock) {}
  ~unique_lock() RELEASE() {}
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Waits with a vekar::unique_lock that holds the mutex; the lock is held
// again when a wait returns. Built on the C library's condition variable with
// the monotonic clock set on it, so that a timed wait needs only
// pthread_cond_timedwait: std::condition_variable's steady-clock wait calls
// pthread_cond_clockwait with some C++ libraries, which the platform's C
// library has only from API level 30.
class condition_variable {
 public:
  condition_variable() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cv_, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~condition_variable() { pthread_cond_destroy(&cv_); }
  condition_variable(const condition_variable&) = delete;
  condition_variable& operator=(const condition_variable&) = delete;

  // One wait, without a predicate: for a loop that does something after each
  // wake-up.
  void wait(unique_lock& lock) { pthread_cond_wait(&cv_, native_mutex(lock)); }
  // The predicate runs with the lock held, which the analysis cannot follow
  // through the caller's lambda.
  template <typename Pred>
  void wait(unique_lock& lock, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) wait(lock);
  }
  // False when the time ran out with the predicate still false.
  template <typename Rep, typename Period, typename Pred>
  bool wait_for(unique_lock& lock, const std::chrono::duration<Rep, Period>& timeout, Pred pred)
      NO_THREAD_SAFETY_ANALYSIS {
    const timespec deadline = deadline_after(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
    while (!pred()) {
      if (pthread_cond_timedwait(&cv_, native_mutex(lock), &deadline) == ETIMEDOUT) return pred();
    }
    return true;
  }
  void notify_all() { pthread_cond_broadcast(&cv_); }
  void notify_one() { pthread_cond_signal(&cv_); }

 private:
  static pthread_mutex_t* native_mutex(unique_lock& lock) { return lock.native().mutex()->native_handle(); }
  // The monotonic clock's time after the timeout (a negative one is none; a
  // deadline past the clock's range is the clock's end).
  static timespec deadline_after(std::chrono::nanoseconds timeout) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    constexpr int64_t kNano = 1000000000;
    const int64_t wait = timeout.count() < 0 ? 0 : timeout.count();
    const int64_t sec_max = std::numeric_limits<decltype(now.tv_sec)>::max();
    int64_t sec = static_cast<int64_t>(now.tv_sec);
    int64_t nsec = static_cast<int64_t>(now.tv_nsec) + wait % kNano;
    const int64_t add = wait / kNano + nsec / kNano;
    nsec %= kNano;
    sec = add > sec_max - sec ? sec_max : sec + add;
    timespec deadline{};
    deadline.tv_sec = static_cast<decltype(deadline.tv_sec)>(sec);
    deadline.tv_nsec = static_cast<decltype(deadline.tv_nsec)>(nsec);
    return deadline;
  }

  pthread_cond_t cv_;
};

}  // namespace vekar
