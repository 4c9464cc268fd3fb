// This side's IAR state: reading it the way every reader but activation does,
// and the exported "is it activated" query.
#define LOG_TAG "iarlib"

#include "iar/iar_state.h"

#include "common/log.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_boot.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {

int iar_read_state(int32_t* state) {
  *state = IAR_STATE_DISABLED;
  return iar_db_get_iar_state(state);
}

int32_t iar_get_state() {
  int32_t state;
  if (iar_read_state(&state) != 0) {
    LOGD_AS("iar_get_state", "Can't get iar_state, return DISABLED");
    return IAR_STATE_DISABLED;
  }
  return state;
}

}  // namespace vekar

extern "C" int iar_is_iar_state_activated(void) {
  return vekar::iar_get_state() == IAR_STATE_ACTIVATED ? 1 : 0;
}
