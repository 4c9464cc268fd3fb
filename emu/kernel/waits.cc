#include "kernel/waits.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "interface/sp_interface.h"

namespace emu {
namespace {

std::atomic<uint32_t> g_generation{0};
std::atomic<int> g_blocked{0};
thread_local const std::atomic<bool>* t_interrupt = nullptr;

bool interrupted() { return t_interrupt != nullptr && t_interrupt->load(); }

}  // namespace

int blocked_waiters() { return g_blocked.load(); }

void set_thread_interrupt_flag(const std::atomic<bool>* flag) { t_interrupt = flag; }

void notify_all_waiters() {
  g_generation.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

int wait_for_change(Lock& lock, const Clock::time_point* deadline) {
  State& s = state();
  settle(s);
  Clock::time_point until = Clock::time_point::max();
  if (deadline != nullptr) {
    if (Clock::now() >= *deadline) return -ETIMEDOUT;
    until = *deadline;
  }
  if (auto next = next_timed_sp_event(s); next && *next < until) until = *next;
  // The flag is read after the generation: one set later bumps the
  // generation, so the futex does not sleep on it.
  const uint32_t seen = g_generation.load();
  if (interrupted()) return -EINTR;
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
  if (err == EINTR || interrupted()) return -EINTR;
  if (deadline != nullptr && Clock::now() >= *deadline) return -ETIMEDOUT;
  return 0;
}

}  // namespace emu
