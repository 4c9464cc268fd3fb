// Attaches the test bed to the drivers and the SP: the command log, the
// injected faults and the reply overrides, as hooks (interface/testbed_hooks.h,
// set_reply_filter). Mu held; called by power_on.
#pragma once

#include "state.h"

namespace emu {

void install_testbed(State& s) REQUIRES(s.mu);

}  // namespace emu
