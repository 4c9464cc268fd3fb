// The IAR service commands that only activation sends (INIT, CALC_CMAC,
// ACTIVATE), each judged by its own rule for the SP's status word, and the
// SP's own IAR state as GET_STATUS reports it.
#pragma once

#include <stdint.h>

namespace vekar {

// INIT: 0 to go on (success, or a status of 0); the negative send result; or
// the SP's non-zero refusal as it came.
int iar_initialize_cmd();

// CALC_CMAC: 0 to go on; the negative send result; or the status when it is
// negative as a signed word (any other status is passed over).
int iar_calc_cmac_cmd();

// ACTIVATE: 0 to go on (success, or a status of 0); the negative send result;
// or the SP's non-zero refusal.
int iar_active_cmd();

// The SP's IAR state (bits 16 to 23 of the GET_STATUS word) in *state: 0, or
// the failure of iar_get_status.
int query_sp_iar_state(uint32_t* state);

}  // namespace vekar
