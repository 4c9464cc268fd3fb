#include "testbed/install.h"

#include "interface/testbed_interface.h"
#include "testbed/faults.h"

namespace emu {

void install_testbed(State& s) {
  DriverHooks& hooks = driver_hooks(s);
  hooks.injected_failure = take_failure;
  hooks.busy_registration = take_busy_registration;
  hooks.event_status = take_event_status_override;
  hooks.command_served = log_command;
  hooks.timeline = note_timeline;
  set_reply_filter(s, apply_reply_override);
}

}  // namespace emu
