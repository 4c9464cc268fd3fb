// The threads blocked on one thing the drivers keep (a channel's queue in one
// direction, an event, the SP's state): kernel/waits.h blocks and wakes them.
// Guarded by the state lock.
#pragma once

#include <vector>

namespace emu {

struct Waiter;  // one blocked thread (kernel/waits.cc)

struct WaitQueue {
  std::vector<Waiter*> waiters;
};

}  // namespace emu
