// The control API of the CMACs the SP publishes at boot.
#include <string.h>

#include "sp/sp_state.h"

#include "emu/control.h"
#include "sp/published_cmacs.h"
#include "testbed/testbed_state.h"

namespace emu {

CalculatedCmacs calculated_cmacs() {
  State& s = state();
  StateGuard lock(s.mu);
  return s.sp->published.calculated;
}

void override_published_file(PublishedFile file, const std::vector<uint8_t>& content) {
  State& s = state();
  StateGuard lock(s.mu);
  auto& slot = file == PublishedFile::FwCmac ? s.sp->published.fw_file_override : s.sp->published.apps_file_override;
  slot = content;
  write_published_files(s);
}

void clear_published_overrides() {
  State& s = state();
  StateGuard lock(s.mu);
  s.sp->published.fw_file_override.reset();
  s.sp->published.apps_file_override.reset();
  write_published_files(s);
}

bool fw_cmac_table_matches_sp() {
  State& s = state();
  StateGuard lock(s.mu);
  if (!s.sp->fw_cmac_table || s.sp->fw_cmac_table->size() != kFwCmacTableSize) return false;
  const CalculatedCmacs& c = s.sp->published.calculated;
  const uint8_t* t = s.sp->fw_cmac_table->data();
  if (memcmp(t, c.firmware.data(), c.firmware.size()) != 0) return false;
  for (size_t i = 0; i < kCalcAppsEntries; ++i) {
    if (memcmp(t + 16 * (i + 1), c.apps[i].data(), 16) != 0) return false;
  }
  return true;
}

}  // namespace emu
