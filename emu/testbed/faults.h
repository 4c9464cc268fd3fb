// Faults the test bed injects into the drivers and the SP, and its command
// log: the hooks testbed/install.cc attaches. Mu held.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "testbed/testbed_state.h"

namespace emu {

// The injected errno for this code (consuming one), or 0.
int take_failure(State& s, uint32_t code) REQUIRES(s.mu);
// Whether the next registration of this name is to answer EBUSY (consuming one).
bool take_busy_registration(State& s, const std::string& name) REQUIRES(s.mu);
// Applies the next reply override of the channel, if any, to an app's reply.
void apply_reply_override(State& s, const std::string& channel, std::optional<SpMessage>* reply) REQUIRES(s.mu);
// An injected status for the next utility-device command with this code.
bool take_event_status_override(State& s, uint32_t code, uint32_t* status) REQUIRES(s.mu);
// Appends a served command to the command log (testbed/command_log.cc),
// taking the record; `record` is left the one it replaces, or none while the
// log is not full.
void log_command(State& s, std::unique_ptr<CommandRecord>& record) REQUIRES(s.mu);
void note_timeline(State& s, TimelineEvent event) REQUIRES(s.mu);

}  // namespace emu
