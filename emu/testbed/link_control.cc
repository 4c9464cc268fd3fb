// The link, restart and sysfs sections of the control API.
#include <errno.h>

#include "emu/control.h"
#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"

namespace emu {

bool link_up() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return driver_link_up(s);
}

void set_link_up(bool up) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  set_driver_link(s, up);
}

void restart_sp() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  begin_restart(s);
}

void set_boot_delay(std::chrono::milliseconds delay) {
  State& s = state();
  StateGuard lock(s.mu);
  set_sp_boot_delay(s, delay);
}

std::chrono::milliseconds boot_delay() {
  State& s = state();
  StateGuard lock(s.mu);
  return sp_boot_delay(s);
}

bool wait_booted(std::chrono::milliseconds timeout) {
  State& s = state();
  Lock lock(s.mu);
  const Clock::time_point deadline = Clock::now() + timeout;
  settle(s);
  return wait_until_booted(s, lock, deadline);
}

uint64_t boot_count() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return sp_boot_count(s);
}

int link_state_waiters() {
  State& s = state();
  StateGuard lock(s.mu);
  return link_waiter_count(s);
}

bool ssr_enabled() {
  State& s = state();
  StateGuard lock(s.mu);
  return driver_ssr_enabled(s);
}

void set_firmware_name_file(const std::string& contents) {
  State& s = state();
  StateGuard lock(s.mu);
  set_firmware_name(s, contents);
}

void remove_firmware_name_file() {
  State& s = state();
  StateGuard lock(s.mu);
  set_firmware_name(s, std::nullopt);
}

}  // namespace emu
