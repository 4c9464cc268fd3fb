// The control API of the CMACs the SP publishes at boot.
#include "emu/control.h"
#include "interface/testbed_interface.h"

namespace emu {

CalculatedCmacs calculated_cmacs() {
  State& s = state();
  StateGuard lock(s.mu);
  return sp_calculated_cmacs(s);
}

void override_published_file(PublishedFile file, const std::vector<uint8_t>& content) {
  State& s = state();
  StateGuard lock(s.mu);
  override_published(s, file, content);
}

void clear_published_overrides() {
  State& s = state();
  StateGuard lock(s.mu);
  drop_published_overrides(s);
}

bool fw_cmac_table_matches_sp() {
  State& s = state();
  StateGuard lock(s.mu);
  return kept_fw_cmac_table_matches(s);
}

}  // namespace emu
