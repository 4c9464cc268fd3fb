// The SP's IAR status word, asked with GET_STATUS on "sp_nvm".
#define LOG_TAG "iarlib"

#include <errno.h>

#include "common/log.h"
#include "iar/iar_protocol.h"
#include "vekar/vekar_iar_boot.h"

// Only a result of exactly IAR_RESPONSE_SIZE counts as an answer; on any failure past the null
// check the caller finds IAR_STATUS_UNKNOWN in *status.
extern "C" int iar_get_status(uint32_t* status) {
  static constexpr char kRoutine[] = "iar_get_status";
  if (status == nullptr) return -EINVAL;
  uint32_t word = 0;
  const uint32_t cmd = vekar::IAR_CMD_GET_STATUS;
  const int ret = vekar::iar_send_cmd("GET_STATUS", &cmd, sizeof(cmd), &word, nullptr);
  if (ret == static_cast<int>(vekar::IAR_RESPONSE_SIZE)) {
    LOGI_AS(kRoutine, "iar status [0x%08x]", word);
    *status = word;
    return 0;
  }
  *status = IAR_STATUS_UNKNOWN;
  // A non-negative result of another size becomes -EFAULT, so 0 is returned for success only.
  return ret < 0 ? ret : -EFAULT;
}
