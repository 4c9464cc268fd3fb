// The drivers' waits. A blocked thread sleeps in an interruptible system call
// of its own (a futex word per thread; in the emulator host, a poll of its
// wake-up descriptor and its client's connection), so a signal interrupts the
// wait as it would a driver's, and time-outs are real time. It is woken only
// by a change to what it waits on: the wait queues it names (a channel's
// queue, an event) and the SP's own state (the link going down or up, a
// boot, the timing of the SP's next timed event), which every waiter watches.
#pragma once

#include <initializer_list>
#include <mutex>
#include <vector>

#include "kernel/wait_queue.h"
#include "state.h"

namespace emu {

// Wakes every thread blocked on the queue now; call with mu held after a
// change its waiters may await.
void wake_all(WaitQueue& queue);

// The emulator host serves each forwarded caller's commands in a thread of
// its own: bytes arriving on the caller's connection (its Cancel) or the
// caller hanging up end the thread's waits as a signal would (-EINTR). Set
// once for the connection's life; -1 (the default, and in-process): only
// real signals interrupt. 0 or -errno.
int set_thread_cancel_socket(int sock);

// Blocks (mu released meanwhile) until one of `queues` or the SP's state is
// woken, the deadline passes, a signal comes (or the thread's cancel
// socket). Returns 0 on a wake-up (which may be spurious: re-check), -EINTR,
// or -ETIMEDOUT once the deadline has passed. The SP's timed events (a boot
// completing, a restart it asked for) are deadlines too, so waiters see them
// on time.
int wait_on(Lock& lock, std::initializer_list<WaitQueue*> queues, const Clock::time_point* deadline);

// Blocks as wait_on does without a deadline, but neither a signal (its
// handler runs, the wait goes on) nor the thread's cancel socket ends it: a
// driver's uninterruptible sleep, for a command that waits only for another
// command's work to end (an SP app still busy with an earlier request). Returns
// on a wake-up, which may be spurious: re-check.
void wait_uninterruptibly(Lock& lock, std::initializer_list<WaitQueue*> queues);

}  // namespace emu
