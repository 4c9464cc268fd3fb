// The utility device: SP events, the SSR setting, and the wait for the SP link
// after a firmware load. The device is opened for each command and closed
// right after it.
#define LOG_TAG "vekarlib"

#include "transport/utils_device.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "common/thread_id.h"
#include <vekar_base/unique_fd.h>
#include "transport/link_state.h"
#include "vekar/vekar_events.h"
#include "vekar/vekar_transport.h"

namespace vekar {
namespace utils {
namespace {

// The same period twice, in microseconds for usleep and in milliseconds for the running total;
// change both together or the limit and the logged time go wrong.
constexpr useconds_t kPollPeriodUs = 10000;
constexpr int kPollPeriodMs = 10;
// With 10 ms steps this allows 999 sleeps before do_ioctl gives up with -ETIMEDOUT.
constexpr int kNodeWaitLimitMs = 9990;

}  // namespace

int do_ioctl(uint32_t cmd, void* arg) {
  static constexpr char kRoutine[] = "do_ioctl";
  struct stat st;
  // A node that is already there costs no sleep; the loop is entered only when the first stat
  // fails.
  if (stat(kUtilsDevicePath, &st) != 0) {
    int total_ms = 0;
    for (;;) {
      usleep(kPollPeriodUs);
      if (stat(kUtilsDevicePath, &st) == 0) {
        // total_ms does not yet include the sleep just finished, so one period is added: a node
        // found after the third sleep logs 20 + 10 = 30 msec.
        LOGD_AS(kRoutine, "Wait for [%s] file completed in [%d] msec", kUtilsDevicePath, total_ms + kPollPeriodMs);
        break;
      }
      total_ms += kPollPeriodMs;
      if (total_ms >= kNodeWaitLimitMs) {
        LOGE_AS(kRoutine, "open() file [%s] timeout", kUtilsDevicePath);
        return -ETIMEDOUT;
      }
    }
  }
  unique_fd fd(open(kUtilsDevicePath, O_RDWR));
  if (!fd.ok()) {
    // errno is saved before the log call, which may overwrite it.
    int err = errno;
    LOGE_AS(kRoutine, "open() file [%s] ret [%d] errno [%d] [%s]", kUtilsDevicePath, fd.get(), err, strerror(err));
    return -err;
  }
  int ret = ioctl(fd.get(), static_cast<unsigned long>(cmd), arg);
  // Saved before fd.reset(), because closing the descriptor may change errno. The value is used
  // only when ret is negative.
  int err = errno;
  fd.reset();
  // Non-negative driver results pass through unchanged, so callers test for ret < 0 and not for
  // ret != 0.
  if (ret >= 0) return ret;
  LOGE_AS(kRoutine, "ioctl() file [%s] ret [%d] errno [%d] [%s]", kUtilsDevicePath, -err, err, strerror(err));
  return -err;
}

}  // namespace utils

namespace {

// The command that produced a status; event_result needs it because the same status can be success
// for one command and failure for another.
enum class EventOp { Wait, Signal, Query };

// The names serve the log messages only. An id without a name is still sent to the driver and is
// logged as "unknown".
const char* event_name(uint32_t event_id) {
  switch (event_id) {
    case 0: return "pil_called";
    case 1: return "nvm_ready";
    case 2: return "kiv_ready";
    case 6: return "kiv_power_down";
    case 7: return "kiv_power_up";
    default: return "unknown";
  }
}

// Turns the driver's status into the operation's result, with one message.
int event_result(const char* routine, EventOp op, uint32_t event_id, uint32_t status) {
  const int id = static_cast<int>(event_id);
  const char* name = event_name(event_id);
  switch (status) {
    case EVENT_STATUS_SIGNALED:
      LOGD_AS(routine, "event [%d] [%s] EVENT_STATUS_SIGNALED", id, name);
      // A query answers 1 for a signaled event, while wait and signal report plain success as 0.
      return op == EventOp::Query ? 1 : 0;
    case EVENT_STATUS_TIMEOUT:
      LOGE_AS(routine, "event [%d] [%s] EVENT_STATUS_TIMEOUT", id, name);
      return -ETIMEDOUT;
    case EVENT_STATUS_ABORTED:
      LOGE_AS(routine, "event [%d] [%s] EVENT_STATUS_ABORTED", id, name);
      return -ECANCELED;
    case EVENT_STATUS_NOT_SIGNALED:
      LOGE_AS(routine, "event [%d] [%s] EVENT_STATUS_NOT_SIGNALED", id, name);
      // For a query this is a valid answer, 0; for a wait or a signal it means the command did not
      // achieve its purpose.
      return op == EventOp::Query ? 0 : -EFAULT;
    // A status outside the four known ones, such as the 0 that cmd{} starts with, counts as a
    // failure.
    default:
      return -EFAULT;
  }
}

}  // namespace
}  // namespace vekar

using vekar::EventOp;

extern "C" VEKAR_EXPORT int vekar_wait_for_event(uint32_t event_id, uint32_t timeout) {
  static constexpr char kRoutine[] = "vekar_wait_for_event";
  vekar::vekar_event_wait_cmd cmd{};
  cmd.event_id = event_id;
  cmd.timeout = timeout;
  int ret = vekar::utils::do_ioctl(VEKAR_UTILS_WAIT_FOR_EVENT, &cmd);
  if (ret < 0) {
    LOGE_AS(kRoutine, "after wait event. ret [%d] status [0x%08x] pid [0x%08x]", ret, cmd.status,
            vekar::thread_id_for_log());
    return ret;
  }
  return vekar::event_result(kRoutine, EventOp::Wait, event_id, cmd.status);
}

extern "C" VEKAR_EXPORT int vekar_signal_event(uint32_t event_id) {
  static constexpr char kRoutine[] = "vekar_signal_event";
  vekar::vekar_event_signal_cmd cmd{};
  cmd.event_id = event_id;
  int ret = vekar::utils::do_ioctl(VEKAR_UTILS_SIGNAL_EVENT, &cmd);
  if (ret < 0) {
    LOGE_AS(kRoutine, "after signal event. ret [%d] status [0x%08x] pid [0x%08x]", ret, cmd.status,
         vekar::thread_id_for_log());
    return ret;
  }
  return vekar::event_result(kRoutine, EventOp::Signal, event_id, cmd.status);
}

extern "C" VEKAR_EXPORT int vekar_is_event_signaled(uint32_t event_id) {
  static constexpr char kRoutine[] = "vekar_is_event_signaled";
  vekar::vekar_event_signal_cmd cmd{};
  cmd.event_id = event_id;
  int ret = vekar::utils::do_ioctl(VEKAR_UTILS_IS_EVENT_SIGNALED, &cmd);
  if (ret < 0) {
    LOGE_AS(kRoutine, "after is event signaled. ret [%d] status [0x%08x] pid [0x%08x]", ret, cmd.status,
         vekar::thread_id_for_log());
    return ret;
  }
  return vekar::event_result(kRoutine, EventOp::Query, event_id, cmd.status);
}

// The ids in these six wrappers must agree with the cases of event_name, or the log names the
// wrong event.
extern "C" VEKAR_EXPORT int vekar_wait_for_pil_called(uint32_t timeout) { return vekar_wait_for_event(0, timeout); }
extern "C" VEKAR_EXPORT int vekar_wait_for_nvm_ready(uint32_t timeout) { return vekar_wait_for_event(1, timeout); }
extern "C" VEKAR_EXPORT int vekar_wait_for_kiv_ready(uint32_t timeout) { return vekar_wait_for_event(2, timeout); }
extern "C" VEKAR_EXPORT int vekar_signal_pil_called(void) { return vekar_signal_event(0); }
extern "C" VEKAR_EXPORT int vekar_signal_nvm_ready(void) { return vekar_signal_event(1); }
extern "C" VEKAR_EXPORT int vekar_signal_kiv_ready(void) { return vekar_signal_event(2); }

extern "C" VEKAR_EXPORT int vekar_set_ssr_state(bool disable_ssr) {
  static constexpr char kRoutine[] = "vekar_set_ssr_state";
  vekar::vekar_ssr_state_cmd cmd{};
  cmd.disable_ssr = disable_ssr ? 1 : 0;
  LOGD_AS(kRoutine, "set device crash on KIV SSR, disable_ssr = [%d].\n", static_cast<int>(cmd.disable_ssr));
  int ret = vekar::utils::do_ioctl(VEKAR_UTILS_SET_SSR_STATE, &cmd);
  if (ret < 0) LOGE_AS(kRoutine, "setting SSR state failed failed, ret [%d].\n", ret);
  return ret;
}

// Works in two stages: wait for event 0, then check the link up to 50 times with 100 ms between
// checks. The second stage sleeps about 5 s at most, on top of the first.
extern "C" VEKAR_EXPORT bool vekar_wait_for_sp_link_up(void) {
  static constexpr char kRoutine[] = "vekar_wait_for_sp_link_up";
  constexpr uint32_t kPilTimeout = 30;
  constexpr int kChecks = 50;
  constexpr int kCheckPeriodMs = 100;
  // Any failure ends the wait here, a device error as well as a timeout, and the link is then not
  // checked at all.
  if (vekar_wait_for_event(0, kPilTimeout) != 0) {
    LOGE_AS(kRoutine, "PIL not called !\n");
    return false;
  }
  for (int i = 0; i < kChecks; ++i) {
    // Zero and negative results are both retried, so an error while checking the link does not end
    // the wait early.
    if (vekar::vekar_check_link_up_state(false) > 0) {
      // Counts only the sleeps of this loop: success on the fourth check, i = 3, logs 300 msec,
      // without the time spent waiting for the event.
      LOGD_AS(kRoutine, "waited for SP link UP for [%d] msec.\n", i * kCheckPeriodMs);
      return true;
    }
    LOGE_AS(kRoutine, "Retry wait for link up.\n");
    usleep(kCheckPeriodMs * 1000);
  }
  LOGE_AS(kRoutine, "Timeout wait for SP link UP.\n");
  return false;
}
