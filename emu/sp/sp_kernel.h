// The SP kernel's app on "sp_kernel": its commands, each handled in a file of
// its own. Mu held.
#pragma once

#include <optional>
#include <string>

#include "interface/testbed_interface.h"
#include "sp/sp_state.h"

namespace emu {

// Load 0x4C4F4144 (sp/sp_kernel_load.cc): the 20-byte reply.
std::optional<SpMessage> sp_kernel_load(State& s, const SpMessage& request) REQUIRES(s.mu);

// The apps loaded in this boot (sp/loaded_apps.cc); a restart empties the
// list. A load adds the app under the channel name its request carried
// (add_loaded_app(s, name): interface/testbed_interface.h), with its sizes
// and CMAC (sp/sp_kernel_load.cc).
void add_loaded_app(State& s, const std::string& name, uint32_t image_size, uint32_t app_buf_size,
                    const Cmac& cmac) REQUIRES(s.mu);
bool is_app_loaded(const State& s, uint32_t id) REQUIRES(s.mu);
// The identifier the system service knows a loaded app by (emu/control.h).
uint32_t app_identifier(const std::string& name);
// Empties the list; the channels of loaded apps are no longer served.
void forget_loaded_apps(State& s) REQUIRES(s.mu);

}  // namespace emu
