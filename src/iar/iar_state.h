// This side's IAR state as the IAR engine reads it. Only IAR_STATE_ACTIVATED
// counts as activated; a state that cannot be read counts as not activated.
#pragma once

#include <stdint.h>

namespace vekar {

// Reads the state file into *state (cleared first, so a short file leaves no
// stale bytes). The result of iar_db_get_iar_state: 0 or negative.
int iar_read_state(int32_t* state);

// The state, or IAR_STATE_DISABLED after "Can't get iar_state, return
// DISABLED" (routine "iar_get_state") when it cannot be read.
int32_t iar_get_state();

}  // namespace vekar

namespace vekar {

// The SP's own IAR state in a status word (GET_STATUS, or the last word of
// health check 5): bits 16 to 23, with the values of this side's state.
inline uint32_t sp_side_iar_state(uint32_t word) { return (word >> 16) & 0xFFu; }

}  // namespace vekar
