// The SP's half of the test bed's interface (interface/testbed_interface.h):
// what the control API reads and changes in the SP.
#include <string.h>

#include "interface/testbed_interface.h"
#include "sp/apps.h"
#include "sp/published_cmacs.h"
#include "sp/storage.h"
#include "sp/sysfs.h"

namespace emu {

void set_reply_filter(State& s, ReplyFilter filter) { s.sp->reply_filter = filter; }

bool sp_powered(const State& s) { return s.sp->powered; }

void set_reply_delay(State& s, const std::string& channel, std::chrono::milliseconds delay) {
  s.sp->reply_delays[channel] = delay < std::chrono::milliseconds::zero() ? std::chrono::milliseconds(0) : delay;
}

void add_next_reply_delay(State& s, const std::string& channel, int count, std::chrono::milliseconds delay) {
  s.sp->next_reply_delays[channel].emplace_back(count, delay);
}

void clear_next_reply_delays(State& s) { s.sp->next_reply_delays.clear(); }

std::vector<LoadedApp> sp_loaded_apps(const State& s) { return s.sp->loaded_apps; }

void set_sp_reset_mode(State& s, ResetMode mode) { s.sp->reset_mode = mode; }

void set_sp_boot_delay(State& s, std::chrono::milliseconds delay) {
  s.sp->boot_delay = delay < std::chrono::milliseconds::zero() ? std::chrono::milliseconds(0) : delay;
}

std::chrono::milliseconds sp_boot_delay(const State& s) { return s.sp->boot_delay; }

void set_firmware_name(State& s, const std::optional<std::string>& contents) {
  if (contents) s.sp->firmware_name_file = *contents;
  s.sp->firmware_name_present = contents.has_value();
  publish_firmware_name(s);
}

CalculatedCmacs sp_calculated_cmacs(const State& s) { return s.sp->published.calculated; }

void override_published(State& s, PublishedFile file, const std::vector<uint8_t>& content) {
  PublishedCmacsState& p = s.sp->published;
  auto& slot = file == PublishedFile::FwCmac ? p.fw_file_override : p.apps_file_override;
  slot = content;
  write_published_files(s);
}

void drop_published_overrides(State& s) {
  s.sp->published.fw_file_override.reset();
  s.sp->published.apps_file_override.reset();
  write_published_files(s);
}

std::optional<std::vector<uint8_t>> kept_fw_cmac_table(const State& s) { return s.sp->fw_cmac_table; }

bool kept_fw_cmac_table_matches(const State& s) {
  const std::optional<std::vector<uint8_t>>& table = s.sp->fw_cmac_table;
  if (!table || table->size() != kFwCmacTableSize) return false;
  const CalculatedCmacs& c = s.sp->published.calculated;
  const uint8_t* t = table->data();
  if (memcmp(t, c.firmware.data(), c.firmware.size()) != 0) return false;
  for (size_t i = 0; i < kCalcAppsEntries; ++i) {
    if (memcmp(t + 16 * (i + 1), c.apps[i].data(), 16) != 0) return false;
  }
  return true;
}

DeviceKey sp_device_key(const State& s) { return s.sp->device_key; }

std::optional<VendorKey> sp_vendor_key(State& s) {
  if (s.sp->powered) return s.sp->vendor_key;
  return load_or_make_vendor_key(s);
}

std::optional<uint32_t> sp_sysparam_value(State& s, uint32_t id) {
  uint32_t value = 0;
  if (id == kSysparamAppLoaded || read_sysparam(s, id, 0, &value) != 0) return std::nullopt;
  return value;
}

std::optional<std::vector<uint8_t>> sp_sysdata_item(State& s, uint32_t id) {
  if (auto item = builtin_sysdata(id)) return item;
  return stored_sysdata(s, id);
}

void change_next_iar_replies(State& s, uint32_t command, int count, const ReplyOverride& change) {
  auto& q = s.sp->iar.reply_changes[command];
  if (count <= 0) {
    q.clear();
    return;
  }
  for (int i = 0; i < count; ++i) q.push_back(change);
}

void skip_next_iar_cmac_slot(State& s, uint32_t segment) { s.sp->iar.skip_cmac_slot = segment; }

}  // namespace emu
