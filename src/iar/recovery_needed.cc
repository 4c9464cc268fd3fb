// Whether this side lost its IAR state while the SP stayed activated: the
// SP's own state comes from the last word of health check 5.
#define LOG_TAG "iarlib"

#include <string.h>

#include "common/log.h"
#include "iar/iar_state.h"
#include "iar/recovery.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_boot.h"
#include "vekar/vekar_services.h"

namespace {

constexpr uint32_t kAllTests = 5;  // SP_HEALTH_ALL_TESTS

// The last 32-bit word of the status record.
uint32_t last_word(const vekar_sp_health_status& status) {
  uint32_t word;
  memcpy(&word, status.data + sizeof(status.data) - sizeof(word), sizeof(word));
  return word;
}

}  // namespace

namespace vekar {

int sp_iar_state_from_health(uint32_t* state, const char* routine) {
  vekar_sp_health_status status;
  memset(&status, 0, sizeof(status));
  const int health = vekar_check_sp_health(kAllTests, &status);
  if (health < 0) {
    LOGE_AS(routine, "Error executing vekar_check_sp_health with SP_HEALTH_ALL_TESTS health_ret =[%d]\n", health);
    return health;
  }
  *state = sp_side_iar_state(last_word(status));
  return 0;
}

}  // namespace vekar

extern "C" int iar_is_recovery_needed(void) {
  static constexpr char kRoutine[] = "iar_is_recovery_needed";
  uint32_t sp_state = 0;
  if (vekar::sp_iar_state_from_health(&sp_state, kRoutine) != 0) return 0;
  if (vekar::iar_get_state() == IAR_STATE_ACTIVATED) return 0;
  if (sp_state != IAR_STATE_ACTIVATED) return 0;
  LOGE_AS(kRoutine, "IAR HLOS state is not activated and IAR KIV state is activated.\n");
  return 1;
}
