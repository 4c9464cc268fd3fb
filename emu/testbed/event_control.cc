// The utility-device section of the control API: events, the SSR setting and
// the firmware-CMAC table.
#include "emu/control.h"
#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"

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
  forget_event(s, id);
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
  abort_event_waits_locked(s);
}

std::optional<uint32_t> ssr_state() {
  State& s = state();
  StateGuard lock(s.mu);
  return last_ssr_state(s);
}

std::optional<std::vector<uint8_t>> firmware_cmac_table() {
  State& s = state();
  StateGuard lock(s.mu);
  return kept_fw_cmac_table(s);
}

uint64_t firmware_cmac_loads() {
  State& s = state();
  StateGuard lock(s.mu);
  return fw_cmac_tables_loaded(s);
}

}  // namespace emu
