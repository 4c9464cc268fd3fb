// Link state, restart and SSR commands of the control device.
#include <errno.h>

#include "interface/sp_interface.h"
#include "kernel/control_cmds.h"
#include "kernel/kernel_state.h"
#include "kernel/uapi.h"

namespace emu {
namespace {

// The answer of a link-state command for a link that is `up`: 0 with the
// state in cmd_ret, or (as some drivers do, and a test may ask) "up" as the
// command's positive result with cmd_ret left alone.
int answer(const State& s, uapi::link_state& rec, bool up) REQUIRES(s.mu) {
  if (up && s.kernel->link_state_as_result) return 1;
  rec.cmd_ret = up ? 1 : 0;
  return 0;
}

}  // namespace

int cmd_link_state(State& s, Lock& lock, Command& cmd) {
  auto& rec = cmd.as<uapi::link_state>();
  // What a descriptor was told last: every down after that is reported to
  // its next wait, also one that was over before the wait arrived.
  uint64_t& told = s.kernel->link_told.try_emplace({cmd.caller->process, cmd.fd}, s.kernel->down_epoch).first->second;
  const bool missed_down = told != s.kernel->down_epoch;
  told = s.kernel->down_epoch;
  if (rec.wait == 0) return answer(s, rec, s.kernel->link_up);
  if (missed_down) return answer(s, rec, false);
  // Block until the link changes. A restart reports down even when the SP is
  // up again by the time this thread runs.
  const uint64_t link_epoch = s.kernel->link_epoch;
  const uint64_t down_epoch = s.kernel->down_epoch;
  ++s.kernel->link_waiters;
  while (s.kernel->link_epoch == link_epoch) {
    if (wait_on(lock, {}, nullptr) == -EINTR) {
      --s.kernel->link_waiters;
      return -EINTR;
    }
  }
  --s.kernel->link_waiters;
  s.kernel->link_told[{cmd.caller->process, cmd.fd}] = s.kernel->down_epoch;
  return answer(s, rec, s.kernel->down_epoch == down_epoch && s.kernel->link_up);
}

int cmd_restart_sp(State& s, Lock&, Command&) {
  begin_restart(s);
  return 0;
}

int cmd_enable_ssr(State& s, Lock&, Command&) {
  s.kernel->ssr_enabled = true;
  return 0;
}

}  // namespace emu
