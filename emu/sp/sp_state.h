// What the emulated SP keeps: its boots, its firmware's sysfs publication,
// the restart a reset request scheduled, and (sp/storage.h) the contents of
// its storage. Only sp/ touches it; the drivers reach it through
// interface/sp_interface.h.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/model.h"
#include "interface/sp_interface.h"
#include "interface/testbed_hooks.h"
#include "sp/iar_service_state.h"
#include "sp/published_cmacs.h"
#include "state.h"

namespace emu {

struct SpState {
  bool powered = false;  // power_on has run

  // Its boots: one under way until boot_done_at, and those completed since
  // power-on (power-on's is the first).
  bool booting = false;
  Clock::time_point boot_done_at{};
  std::chrono::milliseconds boot_delay{20};
  uint64_t boot_count = 0;

  // The SP apps, by the channel each serves (sp/apps.h), and the delay of
  // each channel's replies a test asked for: of every reply, and of the next
  // replies (each entry a count and a delay, used in order).
  std::unordered_map<std::string, std::shared_ptr<const SpApp>> apps;
  std::map<std::string, std::chrono::milliseconds> reply_delays;
  std::map<std::string, std::deque<std::pair<int, std::chrono::milliseconds>>> next_reply_delays;
  ReplyFilter reply_filter = nullptr;

  // The firmware name the SP publishes in sysfs at every boot.
  std::string firmware_name_file = "tevo1t.b01\n";
  bool firmware_name_present = true;

  // A reset request was answered: the SP restarts when its reply is taken,
  // or at this time at the latest.
  std::optional<std::chrono::steady_clock::time_point> restart_at;
  // Set by an app while it handles a request: its reply restarts the SP once
  // the AP side has taken it.
  bool restart_on_reply = false;
  ResetMode reset_mode = ResetMode::Restart;

  // Storage (sp/storage.h): the device key, the vendor key (nothing: a
  // storage made before images were signed, whose SP authenticates nothing),
  // and what the files hold when there are no files (outside a sandbox).
  DeviceKey device_key{};
  // The last firmware-CMAC table handed to the utility device, as the SP
  // keeps it (sp/storage.h).
  std::optional<std::vector<uint8_t>> fw_cmac_table;
  std::optional<VendorKey> vendor_key;
  uint32_t iar_state = 0;
  std::map<uint32_t, uint32_t> sysparams;
  std::map<uint32_t, std::vector<uint8_t>> sysdata;

  // The CMACs it calculated at its last boot and their sysfs files
  // (sp/published_cmacs.h).
  PublishedCmacsState published;

  // Apps loaded in this boot.
  std::vector<LoadedApp> loaded_apps;

  // The IAR service on "sp_nvm".
  IarServiceState iar;
};

}  // namespace emu
