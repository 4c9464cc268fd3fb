#include "kernel/kernel_state.h"
#include "sp/sp_state.h"

#include "testbed/install.h"

#include "testbed/faults.h"

namespace emu {

void install_testbed(State& s) {
  s.kernel->hooks.injected_failure = take_failure;
  s.kernel->hooks.busy_registration = take_busy_registration;
  s.kernel->hooks.event_status = take_event_status_override;
  s.kernel->hooks.command_served = log_command;
  s.kernel->hooks.timeline = note_timeline;
  s.sp->reply_filter = apply_reply_override;
}

}  // namespace emu
