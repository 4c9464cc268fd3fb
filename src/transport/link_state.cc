// Link state, SSR enable and SP restart.
#define LOG_TAG "vekarlib"

#include "transport/link_state.h"

#include <errno.h>

#include "common/log.h"
#include "transport/driver.h"
#include "transport/owed_replies.h"
#include "transport/ssr_thread_state.h"

namespace vekar {

namespace {

// The link-state command on the shared control descriptor, or on `fd` when
// it is one.
int link_state_command(int fd, vekar_link_state_cmd* cmd) {
  if (fd < 0) return vekar_ioctl(VEKAR_IOCTL_LINK_STATE, cmd);
  return issue_control_command(fd, VEKAR_IOCTL_LINK_STATE, cmd);
}

}  // namespace

int vekar_check_link_up_state(bool wait) { return vekar_check_link_up_state_on(-1, wait); }

// The driver can answer in two places, the ioctl result and the record's cmd_ret, and the loop
// merges them into one value. Any failure except an interrupted wait ends the query.
int vekar_check_link_up_state_on(int fd, bool wait) {
  static constexpr char kRoutine[] = "vekar_check_link_up_state";
  vekar_link_state_cmd cmd{};
  // Nodes that do not appear are reported as 0, the same as link down. Even without `wait` this
  // check can poll for about 10 s per node.
  if (!wait_skp_ready()) return 0;
  cmd.event_id = kLinkStateEventId;
  cmd.wait = wait ? 1 : 0;
  LOGD_AS(kRoutine, "Vekar check for link up: wait[%d], event_id[%u]\n", static_cast<int>(cmd.wait), cmd.event_id);
  int ret = link_state_command(fd, &cmd);
  int answer;
  for (;;) {
    if (ret >= 0) {
      // A positive result is itself the answer; on 0 the driver's cmd_ret decides, so ret 0 with
      // cmd_ret 1 gives 1.
      answer = ret != 0 ? ret : cmd.cmd_ret;
      break;
    }
    LOGE_AS(kRoutine, "Vekar check for link up interrupted - ioctl ret[%d], cmd ret[%d], wait[%d]\n", ret, cmd.cmd_ret,
         static_cast<int>(cmd.wait));
    if (ret != -EINTR || cmd.wait == 0) {
      answer = ret;
      break;
    }
    // Checked before the retry, since a stopping thread would otherwise block in the driver again.
    if (ssr_thread_stop_requested()) {
      answer = -EINTR;
      break;
    }
    LOGD_AS(kRoutine, "Vekar check for link up retry interrupted call");
    ret = link_state_command(fd, &cmd);
  }
  LOGD_AS(kRoutine, "Vekar check for link up done - ret[%d]\n", answer);
  return answer;
}

}  // namespace vekar

extern "C" VEKAR_EXPORT bool vekar_is_sp_subsystem_link_up(void) {
  // Link down, missing nodes and a failed query all give false.
  return vekar::vekar_check_link_up_state(false) > 0;
}

extern "C" VEKAR_EXPORT int vekar_enable_ssr(void) {
  static constexpr char kRoutine[] = "vekar_enable_ssr";
  LOGD_AS(kRoutine, "Vekar enable SSR cmd\n");
  return vekar_ioctl(VEKAR_IOCTL_ENABLE_SSR, nullptr);
}

extern "C" VEKAR_EXPORT int vekar_restart_sp_subsystem(void) {
  static constexpr char kRoutine[] = "vekar_restart_sp_subsystem";
  LOGD_AS(kRoutine, "Vekar restart SP subsystem cmd\n");
  const int ret = vekar_ioctl(VEKAR_IOCTL_RESTART_SP, nullptr);
  // The restart drops every reply still on its way to this process.
  if (ret >= 0) vekar::forget_all_owed_replies();
  return ret;
}
