/*
 * Holds the one State and puts threads to sleep until it changes. A waiter notes a generation
 * counter under the mutex, releases the mutex and sleeps on the counter's futex; a notifier bumps
 * the counter and wakes all sleepers, who must re-check their own condition. No thread runs the
 * boot: begin_restart sets its end time, and the first settle at or after that completes it.
 */
#include "kernel/state.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace emu {
namespace {

std::atomic<uint32_t> g_generation{0};
std::atomic<int> g_blocked{0};

void complete_boot(State& s) {
  s.booting = false;
  s.link_up = true;
  ++s.link_epoch;
  ++s.boot_count;
  for (auto& hook : s.boot_hooks) hook(s);
  notify_all_waiters();
}

}  // namespace

int blocked_waiters() { return g_blocked.load(); }

State& state() {
  static State* s = new State();  // never destroyed: threads may outlive main
  return *s;
}

void settle(State& s) {
  if (s.booting && Clock::now() >= s.boot_done_at) complete_boot(s);
}

void notify_all_waiters() {
  g_generation.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

int wait_for_change(std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline) {
  State& s = state();
  settle(s);
  Clock::time_point until = Clock::time_point::max();
  if (deadline != nullptr) {
    if (Clock::now() >= *deadline) return -ETIMEDOUT;
    until = *deadline;
  }
  // With a deadline 50 ms away and a boot due in 20, the sleep is cut to 20 ms; settle then
  // completes the boot and the result is 0, not -ETIMEDOUT.
  if (s.booting && s.boot_done_at < until) until = s.boot_done_at;
  // Read before the mutex is released: a notify that comes before the sleep changes the counter,
  // so the futex wait returns at once and no wake-up is lost.
  const uint32_t seen = g_generation.load(std::memory_order_acquire);
  g_blocked.fetch_add(1);
  lock.unlock();
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (until != Clock::time_point::max()) {
    auto left = until - Clock::now();
    if (left < Clock::duration::zero()) left = Clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    tsp = &ts;
  }
  long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_generation), FUTEX_WAIT_PRIVATE, seen, tsp,
                    nullptr, 0);
  int err = rc == 0 ? 0 : errno;
  lock.lock();
  g_blocked.fetch_sub(1);
  settle(s);
  if (err == EINTR) return -EINTR;
  if (deadline != nullptr && Clock::now() >= *deadline) return -ETIMEDOUT;
  return 0;
}

void begin_restart(State& s) {
  if (s.link_up) {
    s.link_up = false;
    ++s.link_epoch;
    ++s.down_epoch;
  }
  s.booting = true;
  s.boot_done_at = Clock::now() + s.boot_delay;
  notify_all_waiters();
}

int take_failure(State& s, uint32_t code) {
  for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
    if (it->code != code) continue;
    int err = it->err;
    // A count of 2 fails two commands and is then erased; -1 is never decremented.
    if (it->count > 0 && --it->count == 0) s.failures.erase(it);
    return err;
  }
  return 0;
}

void log_command(State& s, CommandRecord rec) { s.log.push_back(std::move(rec)); }

}  // namespace emu
