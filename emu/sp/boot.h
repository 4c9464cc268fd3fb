// The SP's power-on, restarts and boot sequence.
//
// A restart takes the link down at once; the boot completes boot_delay later
// (lazily: whoever looks at the state next settles it), and then runs the
// boot steps of sp/boot.cc in their order. Power-on is the first boot.
#pragma once

#include <optional>

#include "state.h"

namespace emu {

// Applies the passage of time: a boot that has completed, a restart that a
// reset request scheduled. Call with mu held.
void settle(State& s);

// The earliest time at which settle will change something, if any. Mu held.
std::optional<Clock::time_point> next_timed_sp_event(const State& s);

// Takes the link down and schedules the boot. Mu held.
void begin_restart(State& s);

// Has the SP restart `after` from now (or earlier, if a restart is already
// scheduled sooner). Mu held.
void schedule_restart(State& s, std::chrono::milliseconds after);

}  // namespace emu
