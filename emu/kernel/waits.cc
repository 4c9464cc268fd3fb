#include "kernel/waits.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <vekar_base/unique_fd.h>

#include "interface/sp_interface.h"
#include "kernel/kernel_state.h"

namespace emu {

// One thread's way to sleep and be woken. In-process: a futex word, which
// keeps a driver's signal semantics (EINTR; restarted under SA_RESTART). In
// the host, where a thread serves one client's connection: an eventfd polled
// together with that connection, whose bytes or hang-up interrupt the wait.
struct Waiter {
  std::atomic<uint32_t> word{0};
  vekar::unique_fd wake_fd;  // host threads only
  int cancel_sock = -1;
};

namespace {

std::atomic<int> g_blocked{0};
thread_local Waiter t_waiter;

void wake(Waiter* w) {
  if (w->wake_fd.ok()) {
    const uint64_t one = 1;
    while (write(w->wake_fd.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    return;
  }
  w->word.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w->word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

struct timespec* relative(Clock::time_point until, struct timespec* ts) {
  if (until == Clock::time_point::max()) return nullptr;
  auto left = until - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  ts->tv_sec = static_cast<time_t>(ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// Sleeps (mu released) until woken or `until`. 0, or EINTR for a signal or
// the client's cancel (when `interruptible`); a time-out or wake-up is 0 (the
// caller looks at the clock).
int sleep_until(Waiter& w, uint32_t seen, Clock::time_point until, bool interruptible) {
  struct timespec ts;
  if (!w.wake_fd.ok()) {
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&w.word), FUTEX_WAIT_PRIVATE, seen,
                      relative(until, &ts), nullptr, 0);
    return rc == 0 || errno != EINTR || !interruptible ? 0 : EINTR;
  }
  struct pollfd fds[2] = {{w.wake_fd.get(), POLLIN, 0}, {w.cancel_sock, POLLIN | POLLRDHUP, 0}};
  int rc = ppoll(fds, interruptible ? 2 : 1, relative(until, &ts), nullptr);
  if (rc < 0) return errno == EINTR && interruptible ? EINTR : 0;
  if ((fds[0].revents & POLLIN) != 0) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = read(w.wake_fd.get(), &count, sizeof(count));
  }
  return interruptible && fds[1].revents != 0 ? EINTR : 0;
}

// Blocks (mu released) on `queues` and the SP's state until a wake-up, the
// deadline or the SP's next timed event, or (interruptible) a signal: 0,
// -EINTR or -ETIMEDOUT, as wait_on. The analysis cannot follow a scoped lock
// held by the caller being let go and taken again here.
int block(Lock& lock, std::initializer_list<WaitQueue*> queues, const Clock::time_point* deadline,
          bool interruptible) NO_THREAD_SAFETY_ANALYSIS {
  State& s = state();
  settle(s);
  Clock::time_point until = Clock::time_point::max();
  if (deadline != nullptr) {
    if (Clock::now() >= *deadline) return -ETIMEDOUT;
    until = *deadline;
  }
  if (auto next = next_timed_sp_event(s); next && *next < until) until = *next;
  Waiter& w = t_waiter;
  // Read while mu is held: a change made after this bumps the word (or the
  // eventfd), so the sleep does not miss it.
  const uint32_t seen = w.word.load();
  s.kernel->sp_changes.waiters.push_back(&w);
  for (WaitQueue* q : queues) q->waiters.push_back(&w);
  g_blocked.fetch_add(1);
  lock.unlock();
  const int err = sleep_until(w, seen, until, interruptible);
  lock.lock();
  g_blocked.fetch_sub(1);
  std::erase(s.kernel->sp_changes.waiters, &w);
  for (WaitQueue* q : queues) std::erase(q->waiters, &w);
  settle(s);
  if (err == EINTR) return -EINTR;
  if (deadline != nullptr && Clock::now() >= *deadline) return -ETIMEDOUT;
  return 0;
}

}  // namespace

int blocked_waiters() { return g_blocked.load(); }

int set_thread_cancel_socket(int sock) {
  Waiter& w = t_waiter;
  w.cancel_sock = sock;
  if (sock < 0) {
    w.wake_fd.reset();
    return 0;
  }
  if (!w.wake_fd.ok()) w.wake_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return w.wake_fd.ok() ? 0 : -errno;
}

void wake_all(WaitQueue& queue) {
  for (Waiter* w : queue.waiters) wake(w);
}

int wait_on(Lock& lock, std::initializer_list<WaitQueue*> queues, const Clock::time_point* deadline) {
  return block(lock, queues, deadline, true);
}

void wait_uninterruptibly(Lock& lock, std::initializer_list<WaitQueue*> queues) {
  block(lock, queues, nullptr, false);
}

}  // namespace emu
