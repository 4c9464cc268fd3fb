// The commands of activation on "sp_nvm", each a step of activation with its
// own routine name in the messages.
#define LOG_TAG "iarlib"

#include "iar/activation_cmds.h"

#include "common/log.h"
#include "iar/iar_protocol.h"
#include "iar/iar_state.h"
#include "vekar/vekar_iar_boot.h"

namespace vekar {
namespace {

// Sends a 4-byte command and takes its status word: the result of iar_send_cmd.
int send_plain_cmd(const char* cmd_name, uint32_t cmd_id, uint32_t* status) {
  *status = 0;
  // The callers leave their status uninitialised, so the zero set above is what they hold if the
  // send writes nothing.
  return iar_send_cmd(cmd_name, &cmd_id, sizeof(cmd_id), status, nullptr);
}

}  // namespace

int iar_initialize_cmd() {
  static constexpr char kRoutine[] = "iar_initialize_cmd";
  LOGD_AS(kRoutine, "===== start ====");
  uint32_t status;
  int ret = send_plain_cmd("INIT", IAR_CMD_INIT, &status);
  // This must come before the status is judged: after a failed send the status may still be the
  // preset 0, which would pass as success.
  if (ret < 0) return ret;
  return iar_log_kiv_status(kRoutine, status) ? 0 : static_cast<int>(status);
}

int iar_calc_cmac_cmd() {
  static constexpr char kRoutine[] = "iar_calc_cmac_cmd";
  LOGD_AS(kRoutine, "===== start ====");
  uint32_t status;
  int ret = send_plain_cmd("CALC_CMAC", IAR_CMD_CALC_CMAC, &status);
  if (ret < 0) {
    LOGE_AS(kRoutine, "iar calc cmac cmd failed [%d].\n", ret);
    return ret;
  }
  if (iar_log_kiv_status(kRoutine, status)) return 0;
  // The sign decides here: 0xFFFFFFFB becomes -5 and is returned, while 5 falls through to 0.
  const int signed_status = static_cast<int>(status);
  if (signed_status < 0) {
    LOGE_AS(kRoutine, "iar calc cmac cmd failed [%d].\n", signed_status);
    return signed_status;
  }
  return 0;
}

int iar_active_cmd() {
  static constexpr char kRoutine[] = "iar_active_cmd";
  LOGD_AS(kRoutine, "===== start ====");
  uint32_t status;
  int ret = send_plain_cmd("ACTIVATE", IAR_CMD_ACTIVATE, &status);
  if (ret < 0) {
    LOGE_AS(kRoutine, "iar active cmd failed [%d].\n", ret);
    return ret;
  }
  if (iar_log_kiv_status(kRoutine, status)) return 0;
  // Stricter than CALC_CMAC: a status of 5 is returned as 5, so a caller that tests only for
  // negative results would miss the refusal.
  if (status != 0) {
    LOGE_AS(kRoutine, "iar active cmd failed [%d].\n", static_cast<int>(status));
    return static_cast<int>(status);
  }
  return 0;
}

int query_sp_iar_state(uint32_t* state) {
  uint32_t word = 0;
  // Any non-zero result, even a positive one, ends the query and leaves *state unwritten.
  if (int ret = iar_get_status(&word); ret != 0) return ret;
  *state = sp_side_iar_state(word);
  return 0;
}

}  // namespace vekar
