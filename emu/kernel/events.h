// SP events of the utility device, for the SP side and the control API. Mu held.
#pragma once

#include <stdint.h>

#include "kernel/kernel_state.h"

namespace emu {

bool event_is_signaled(const State& s, uint32_t id) REQUIRES(s.mu);
void signal_event_locked(State& s, uint32_t id) REQUIRES(s.mu);

}  // namespace emu
