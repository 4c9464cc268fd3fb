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

#include <chrono>
#include <condition_variable>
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
// again when a wait returns.
class condition_variable {
 public:
  // One wait, without a predicate: for a loop that does something after each
  // wake-up.
  void wait(unique_lock& lock) { cv_.wait(lock.native()); }
  template <typename Pred>
  void wait(unique_lock& lock, Pred pred) {
    cv_.wait(lock.native(), pred);
  }
  // False when the time ran out with the predicate still false.
  template <typename Rep, typename Period, typename Pred>
  bool wait_for(unique_lock& lock, const std::chrono::duration<Rep, Period>& timeout, Pred pred) {
    return cv_.wait_for(lock.native(), timeout, pred);
  }
  void notify_all() { cv_.notify_all(); }
  void notify_one() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vekar
