// The IAR-service section of the control API: scripted replies per command
// and a CMAC slot left unwritten.
#include <mutex>

#include "sp/sp_state.h"

#include "emu/control.h"
#include "testbed/testbed_state.h"

namespace emu {

void override_next_iar_replies(uint32_t command, int count, const ReplyOverride& change) {
  State& s = state();
  StateGuard lock(s.mu);
  auto& q = s.sp->iar.reply_changes[command];
  if (count <= 0) {
    q.clear();
    return;
  }
  for (int i = 0; i < count; ++i) q.push_back(change);
}

void skip_next_cmac_slot(uint32_t segment) {
  State& s = state();
  StateGuard lock(s.mu);
  s.sp->iar.skip_cmac_slot = segment;
}

}  // namespace emu
