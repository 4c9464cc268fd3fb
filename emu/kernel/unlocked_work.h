// The state lock the thread serving a driver command holds, named by the
// dispatcher for the time of the handler, so that an SP app the command
// reaches can run its heavy work without it (run_unlocked,
// interface/sp_interface.h).
#pragma once

#include "kernel/waits.h"

namespace emu {

class HeldStateLock {
 public:
  explicit HeldStateLock(Lock& lock);
  ~HeldStateLock();
  HeldStateLock(const HeldStateLock&) = delete;
  HeldStateLock& operator=(const HeldStateLock&) = delete;

 private:
  Lock* previous_;
};

}  // namespace emu
