// The drivers' waits: every blocking command sleeps in one futex word that any
// change a waiter may await bumps, so a signal interrupts the wait as it would
// a driver's, and time-outs are real time.
#pragma once

#include <atomic>
#include <mutex>

#include "state.h"

namespace emu {

using Lock = std::unique_lock<std::mutex>;

// Wakes every waiter; call with mu held after any change a waiter may await.
void notify_all_waiters();

// The emulator host serves each forwarded caller's commands in a thread of
// its own: a set flag is that caller's signal, which ends the thread's waits
// as a signal would (-EINTR). Whoever sets it then calls notify_all_waiters.
// Null (the default, and in-process): only real signals interrupt.
void set_thread_interrupt_flag(const std::atomic<bool>* flag);

// Blocks (mu released meanwhile) until notify_all_waiters, the deadline or a
// signal (or the thread's interrupt flag). Returns 0 on a wake-up (which may
// be spurious: re-check), -EINTR,
// or -ETIMEDOUT once the deadline has passed. The SP's timed events (a boot
// completing, a restart it asked for) are deadlines too, so waiters see
// them on time.
int wait_for_change(Lock& lock, const Clock::time_point* deadline);

}  // namespace emu
