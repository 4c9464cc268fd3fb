// The SP's IAR service, served on "sp_nvm" (sp/sp_nvm.cc). Mu held.
#pragma once

#include <optional>

#include "sp/sp_state.h"

namespace emu {

// One request of the IAR service; its reply.
std::optional<SpMessage> iar_service_request(State& s, const SpMessage& request) REQUIRES(s.mu);

}  // namespace emu
