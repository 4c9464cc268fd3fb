// The SP's power-on, restarts and boot sequence.
//
// A restart takes the link down at once; the boot completes boot_delay later
// (lazily: whoever looks at the state next settles it), and then runs the
// boot steps of sp/boot.cc in their order. Power-on is the first boot. The
// drivers reach the boot through the SP interface (settle, begin_restart,
// schedule_restart: interface/sp_interface.h).
#pragma once

#include "interface/sp_interface.h"
#include "sp/sp_state.h"

namespace emu {

// Powers the SP on: its storage, its built-in apps, the first boot. Mu held;
// once per process (later calls do nothing).
void power_on_sp(State& s) REQUIRES(s.mu);

}  // namespace emu
