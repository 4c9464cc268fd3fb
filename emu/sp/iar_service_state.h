// What the SP's IAR service keeps between requests (part of SpState); the
// SP's IAR state itself is in its storage.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "emu/model.h"

namespace emu {

struct IarServiceState {
  // The buffer SET_BUF announced, held until the next restart (the boot in
  // which it was announced).
  std::shared_ptr<DmaRegion> buffer;
  uint64_t buffer_boot = 0;
  // CALC_CMAC has succeeded since INIT: ACTIVATE may follow.
  bool cmacs_done = false;
  // Test bed: scripted changes of the next replies, per command.
  std::map<uint32_t, std::deque<ReplyOverride>> reply_changes;
  // Test bed: the next CALC_CMAC leaves this segment's CMAC slot unwritten.
  std::optional<uint32_t> skip_cmac_slot;
};

}  // namespace emu
