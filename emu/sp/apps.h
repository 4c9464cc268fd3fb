// SP apps of the emulator: the SP side of a channel (see kernel/channel_queue.h
// for how requests reach an app and replies reach the AP side).
//
// An app is an SpApp: called with the state lock held for every request the
// AP side sends on the app's channel, plain or modified (the request's
// has_dma_table and dma_table tell them apart); it returns the reply or
// nothing. Built-in apps are attached at power-on by install_builtin_apps and
// stay attached across SP restarts (they are part of the SP firmware); while
// the SP is down or booting their channel counts as not connected and sends
// are refused. Tests attach their own through emu/control.h.
#pragma once

#include <string>

#include "state.h"

namespace emu {

// Attaches (or replaces) the app of a channel. Mu held.
void attach_app(State& s, const std::string& channel, SpApp app);
// Detaches it; false when none was attached. Mu held.
bool detach_app(State& s, const std::string& channel);

// The echo app: answers every request with its own bytes (a plain reply).
SpApp echo_app();

// Attaches the built-in apps; called once by power_on. Mu held.
void install_builtin_apps(State& s);

}  // namespace emu
