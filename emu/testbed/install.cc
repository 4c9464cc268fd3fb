#include "testbed/install.h"

#include "testbed/faults.h"

namespace emu {

void install_testbed(State& s) {
  s.hooks.injected_failure = take_failure;
  s.hooks.busy_registration = take_busy_registration;
  s.hooks.event_status = take_event_status_override;
  s.hooks.command_served = log_command;
  s.hooks.timeline = note_timeline;
  s.sp.reply_filter = apply_reply_override;
}

}  // namespace emu
