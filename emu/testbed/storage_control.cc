// The SP-storage section of the control API: the device key, CMACs as the SP
// computes them, the IAR state, system parameters and data.
#include "emu/control.h"
#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"
#include "sp/image_cmac.h"

namespace emu {

DeviceKey device_key() {
  State& s = state();
  StateGuard lock(s.mu);
  return sp_device_key(s);
}

std::optional<VendorKey> vendor_key() {
  State& s = state();
  StateGuard lock(s.mu);
  return sp_vendor_key(s);
}

std::optional<Cmac> image_cmac(std::span<const uint8_t> image) {
  auto segment = find_hash_segment(image);
  if (!segment) return std::nullopt;
  // The CMAC covers the hash segment, not the whole image. No lock may be held here, since
  // device_cmac takes the state lock through device_key and the mutex is not recursive.
  return device_cmac(*segment);
}

std::optional<Cmac> image_cmac_of_file(const std::string& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return image_cmac(*bytes);
}

// device_key returns a copy and lets go of the lock before the CMAC is computed, so a long input
// does not hold up other users of the state.
Cmac device_cmac(std::span<const uint8_t> bytes) { return aes_cmac(device_key(), bytes); }

uint32_t sp_iar_state() {
  State& s = state();
  StateGuard lock(s.mu);
  return stored_iar_state(s);
}

int set_sp_iar_state(uint32_t value) {
  State& s = state();
  StateGuard lock(s.mu);
  return store_iar_state(s, value);
}

std::optional<uint32_t> sp_sysparam(uint32_t id) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return sp_sysparam_value(s, id);
}

int set_sp_sysparam(uint32_t id, uint32_t value) {
  State& s = state();
  StateGuard lock(s.mu);
  return store_sysparam(s, id, value);
}

std::optional<std::vector<uint8_t>> sp_sysdata(uint32_t id) {
  State& s = state();
  StateGuard lock(s.mu);
  return sp_sysdata_item(s, id);
}

int set_sp_sysdata(uint32_t id, const std::vector<uint8_t>& data) {
  State& s = state();
  StateGuard lock(s.mu);
  return store_sysdata(s, id, data);
}

}  // namespace emu
