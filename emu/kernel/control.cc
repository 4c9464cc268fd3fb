// The control API of emu/control.h.
#include "emu/control.h"

#include <errno.h>

#include "kernel/state.h"
#include "sp/sp_app.h"
#include "sp/sysfs.h"

namespace emu {

// Lets a test drive and inspect the one shared State: power, link, restarts, command log, injected
// failures and the firmware name file. Each call takes the state lock itself, so code that already
// holds it, such as an SP app, must not call in here. Calls that act on the link or a restart run
// settle first, so that they judge the state as settle leaves it. Those that change what blocked
// commands wait for must also wake them.
extern int interposer_anchor;

void power_on() {
  interposer_anchor = 1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A repeated call ends here, so the hook and the built-in apps are not installed twice.
  if (s.boot_count != 0 || s.booting) return;
  // Whenever it runs, this hook undoes remove_firmware_name_file, with the contents last set.
  s.boot_hooks.push_back([](State& st) {
    st.firmware_name_present = true;
    publish_firmware_name(st);
  });
  install_builtin_apps(s);
  s.booting = true;
  // The first boot is due at once: boot_delay plays no part in it.
  s.boot_done_at = Clock::now();
  settle(s);
}

std::vector<CommandRecord> command_log() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.log;
}

std::vector<CommandRecord> command_log(uint32_t code) {
  std::vector<CommandRecord> out;
  // Works on a copy, so moving records out leaves the log intact and the filtering needs no lock.
  for (auto& rec : command_log()) {
    if (rec.code == code) out.push_back(std::move(rec));
  }
  return out;
}

void clear_command_log() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.log.clear();
}

void fail_next(uint32_t code, int count, int err) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.failures.push_back({code, count, err});
}

void clear_failures() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.failures.clear();
}

bool link_up() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  settle(s);
  return s.link_up;
}

void set_link_up(bool up) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  settle(s);
  if (s.link_up == up) return;
  s.link_up = up;
  ++s.link_epoch;
  // Only going down makes queued messages stale. Down and up again adds 2 to link_epoch but 1 to
  // down_epoch.
  if (!up) ++s.down_epoch;
  notify_all_waiters();
}

void restart_sp() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  settle(s);
  begin_restart(s);
}

void set_boot_delay(std::chrono::milliseconds delay) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.boot_delay = delay;
}

bool wait_booted(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  // Fixed once, so that wake-ups for other changes do not stretch the timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  settle(s);
  while (s.booting || !s.link_up) {
    if (wait_for_change(lock, &deadline) == -ETIMEDOUT) return false;
  }
  return true;
}

uint64_t boot_count() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  settle(s);
  return s.boot_count;
}

int link_state_waiters() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.link_waiters;
}

bool ssr_enabled() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.ssr_enabled;
}

bool is_registered(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A lookup with find does not create the channel; an unknown name is simply not registered.
  auto it = s.channels.find(name);
  return it != s.channels.end() && it->second.ap_registered;
}

bool is_shareable(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.channels.find(name);
  return it != s.channels.end() && it->second.shareable;
}

void set_firmware_name_file(const std::string& contents) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.firmware_name_file = contents;
  s.firmware_name_present = true;
  publish_firmware_name(s);
}

void remove_firmware_name_file() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // The contents stay stored; only the presence flag changes.
  s.firmware_name_present = false;
  publish_firmware_name(s);
}

}  // namespace emu
