// SP apps of the emulator: the SP side of a channel (see kernel/channel_queue.h
// for how requests reach an app and replies reach the AP side).
//
// An app is an SpApp (interface/sp_interface.h): handed by the driver
// (deliver_to_sp_app) every request the AP side sends on the app's channel, plain or modified (the request's
// has_dma_table and dma_table tell them apart); it returns the reply or
// nothing. Built-in apps (the SP firmware's: kBuiltinApps in sp/apps.cc, each
// in a file of its own) are attached at power-on and stay attached across SP
// restarts; while the SP is down or booting their channel counts as not
// connected and sends are refused. Tests attach their own through
// emu/control.h, and may remove and restore the built-in ones. The reply is
// posted for the AP side after the channel's reply delay, changed by the
// test bed's reply filter if one is set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "interface/testbed_interface.h"
#include "sp/sp_state.h"

namespace emu {

// attach_app, detach_app, attach_builtin_app and echo_app: the test bed's
// interface (interface/testbed_interface.h).

// Whether a channel is that of a built-in app.
bool is_builtin_app(const std::string& channel);
// Attaches every built-in app; called once by power_on. Mu held.
void install_builtin_apps(State& s) REQUIRES(s.mu);

// Runs an app's heavy work without the state lock (run_without_state_lock,
// interface/sp_interface.h): false when the SP went down meanwhile, and the
// app then publishes nothing. A restart the app asked for with its reply
// before the work stays asked for. Mu held.
bool run_unlocked(State& s, const std::function<void()>& work) REQUIRES(s.mu);

// The built-in apps' request handlers.
std::optional<SpMessage> sp_kernel_app(State& s, const SpMessage& request) REQUIRES(s.mu);
std::optional<SpMessage> cryptoapp_app(State& s, const SpMessage& request) REQUIRES(s.mu);
std::optional<SpMessage> sp_nvm_app(State& s, const SpMessage& request) REQUIRES(s.mu);

// A system parameter's value as a read with argument 1 `arg1` gives it; 0 or
// the SP error code.
int32_t read_sysparam(State& s, uint32_t id, uint32_t arg1, uint32_t* value) REQUIRES(s.mu);
// The system data the SP firmware holds itself (read-only), by identifier.
std::optional<std::vector<uint8_t>> builtin_sysdata(uint32_t id);

}  // namespace emu
