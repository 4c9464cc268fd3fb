// The DMA-buffer locks the driver keeps, for the SP side and the control API.
#pragma once

#include <memory>
#include <string>

#include "kernel/kernel_state.h"

namespace emu {

// The buffer locked to `ch_name` with descriptor `fd`, as the SP side sees it
// (null when there is no such lock). Mu held.
std::shared_ptr<DmaRegion> find_locked_buffer(State& s, const std::string& ch_name, int32_t fd) REQUIRES(s.mu);

}  // namespace emu
