// The SP's power-on, restarts and boot sequence.
//
// A restart takes the link down at once; the boot completes boot_delay later
// (lazily: whoever looks at the state next settles it), and then runs the
// boot steps of sp/boot.cc in their order. Power-on is the first boot. The
// drivers reach the boot through the SP interface (settle, begin_restart,
// schedule_restart: interface/sp_interface.h).
#pragma once

#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"
#include "sp/sp_state.h"

namespace emu {

// power_on_sp: the test bed's interface (interface/testbed_interface.h).

}  // namespace emu
