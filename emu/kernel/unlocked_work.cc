// An SP app's work outside the state lock: the lock is let go around the
// work and taken again, the time that passed meanwhile applied (a boot
// completing, a restart the SP scheduled) as after every wait, and the SP's
// boot compared with the one the work began in.
#include "kernel/unlocked_work.h"

#include <utility>

#include "interface/sp_interface.h"
#include "kernel/dispatch.h"
#include "kernel/kernel_state.h"

namespace emu {
namespace {

thread_local Lock* t_held = nullptr;

}  // namespace

HeldStateLock::HeldStateLock(Lock& lock) : previous_(t_held) { t_held = &lock; }
HeldStateLock::~HeldStateLock() { t_held = previous_; }

// The lock is the one the serving command registered (HeldStateLock), found
// through a thread-local the analysis cannot follow.
bool run_without_state_lock(State& s, const std::function<void()>& work) NO_THREAD_SAFETY_ANALYSIS {
  Lock* lock = t_held;
  if (lock == nullptr || !lock->owns_lock()) {
    work();
    return true;
  }
  const uint64_t epoch = s.kernel->down_epoch;
  const std::function<void()> begins = s.kernel->hooks.unlocked_work_begins;
  TimelineEvent event;
  event.kind = TimelineEvent::Kind::UnlockedWork;
  if (const CommandRecord* rec = command_being_served(); rec != nullptr) {
    event.pid = rec->pid;
    event.tid = rec->tid;
    event.channel = rec->ch_name;
  }
  lock->unlock();
  if (begins) begins();
  event.start_ns = monotonic_ns();
  work();
  event.end_ns = monotonic_ns();
  lock->lock();
  if (s.kernel->hooks.timeline != nullptr) s.kernel->hooks.timeline(s, std::move(event));
  settle(s);
  return s.kernel->down_epoch == epoch;
}

}  // namespace emu
