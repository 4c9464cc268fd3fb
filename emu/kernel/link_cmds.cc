// Link state, restart and SSR commands of the control device.
#include <errno.h>
#include <string.h>

#include "kernel/commands.h"
#include "kernel/uapi.h"

namespace emu {

int cmd_link_state(State& s, Lock& lock, void* arg, CommandRecord& rec) {
  auto* cmd = static_cast<uapi::link_state*>(arg);
  rec.payload.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + sizeof(*cmd));
  if (cmd->wait != 0) {
    // Block until the link changes. A restart reports down even when the SP
    // is up again by the time this thread runs.
    const uint64_t link_epoch = s.link_epoch;
    const uint64_t down_epoch = s.down_epoch;
    ++s.link_waiters;
    while (s.link_epoch == link_epoch) {
      int rc = wait_for_change(lock, nullptr);
      if (rc == -EINTR) {
        --s.link_waiters;
        return rc;
      }
    }
    --s.link_waiters;
    cmd->cmd_ret = s.down_epoch != down_epoch ? 0 : (s.link_up ? 1 : 0);
    return 0;
  }
  cmd->cmd_ret = s.link_up ? 1 : 0;
  return 0;
}

int cmd_restart_sp(State& s, Lock&, void*, CommandRecord&) {
  begin_restart(s);
  return 0;
}

int cmd_enable_ssr(State& s, Lock&, void*, CommandRecord&) {
  s.ssr_enabled = true;
  return 0;
}

}  // namespace emu
