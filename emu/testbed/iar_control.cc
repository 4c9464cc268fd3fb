// The IAR-service section of the control API: scripted replies per command
// and a CMAC slot left unwritten.
#include <mutex>

#include "emu/control.h"
#include "interface/testbed_interface.h"

namespace emu {

void override_next_iar_replies(uint32_t command, int count, const ReplyOverride& change) {
  State& s = state();
  StateGuard lock(s.mu);
  change_next_iar_replies(s, command, count, change);
}

void skip_next_cmac_slot(uint32_t segment) {
  State& s = state();
  StateGuard lock(s.mu);
  skip_next_iar_cmac_slot(s, segment);
}

}  // namespace emu
