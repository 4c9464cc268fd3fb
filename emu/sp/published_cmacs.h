// The CMACs that the SP calculates at every boot for its firmware and the
// apps packed in the firmware file, and their sysfs files "calc_fw_cmac" and
// "calc_apps_cmac". Mu held.
#pragma once

#include <optional>
#include <vector>

#include "emu/model.h"
#include "state.h"

namespace emu {

// Part of SpState: the CMACs of the last boot and the tests' replacements of
// the files' contents.
struct PublishedCmacsState {
  CalculatedCmacs calculated;
  std::optional<std::vector<uint8_t>> fw_file_override;
  std::optional<std::vector<uint8_t>> apps_file_override;
};

// The boot step: reads the firmware file as it is now, calculates and
// publishes.
void publish_calculated_cmacs(State& s) REQUIRES(s.mu);

// Writes both files from the state (the overrides where set).
void write_published_files(State& s) REQUIRES(s.mu);

}  // namespace emu
