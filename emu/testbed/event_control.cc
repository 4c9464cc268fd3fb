// The utility-device section of the control API: events, the SSR setting and
// the firmware-CMAC table.
#include "kernel/kernel_state.h"
#include "sp/sp_state.h"

#include "emu/control.h"
#include "kernel/events.h"
#include "kernel/waits.h"
#include "sp/boot.h"

namespace emu {


void signal_event(uint32_t id) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  signal_event_locked(s, id);
}

void clear_event(uint32_t id) {
  State& s = state();
  StateGuard lock(s.mu);
  s.kernel->events.erase(id);
}

bool event_signaled(uint32_t id) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return event_is_signaled(s, id);
}

void abort_event_waits() {
  State& s = state();
  StateGuard lock(s.mu);
  ++s.kernel->event_abort_epoch;
  wake_all(s.kernel->event_aborts);
}

std::optional<uint32_t> ssr_state() {
  State& s = state();
  StateGuard lock(s.mu);
  return s.kernel->ssr_state;
}

std::optional<std::vector<uint8_t>> firmware_cmac_table() {
  State& s = state();
  StateGuard lock(s.mu);
  return s.sp->fw_cmac_table;
}

uint64_t firmware_cmac_loads() {
  State& s = state();
  StateGuard lock(s.mu);
  return s.kernel->fw_cmac_loads;
}

}  // namespace emu
