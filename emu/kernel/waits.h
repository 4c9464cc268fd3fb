// The drivers' waits: every blocking command sleeps in one futex word that any
// change a waiter may await bumps, so a signal interrupts the wait as it would
// a driver's, and time-outs are real time.
#pragma once

#include <mutex>

#include "state.h"

namespace emu {

using Lock = std::unique_lock<std::mutex>;

// Wakes every waiter; call with mu held after any change a waiter may await.
void notify_all_waiters();

// Blocks (mu released meanwhile) until notify_all_waiters, the deadline or a
// signal. Returns 0 on a wake-up (which may be spurious: re-check), -EINTR,
// or -ETIMEDOUT once the deadline has passed. The SP's timed events (a boot
// completing, a restart it asked for) are deadlines too, so waiters see
// them on time.
int wait_for_change(Lock& lock, const Clock::time_point* deadline);

}  // namespace emu
