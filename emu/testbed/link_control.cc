// The link, restart and sysfs sections of the control API.
#include <errno.h>

#include "kernel/kernel_state.h"
#include "sp/sp_state.h"

#include "emu/control.h"
#include "interface/sp_interface.h"
#include "kernel/waits.h"
#include "sp/boot.h"
#include "sp/sysfs.h"

namespace emu {

bool link_up() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return s.kernel->link_up;
}

void set_link_up(bool up) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  if (s.kernel->link_up == up) return;
  note_on_timeline(s, up ? TimelineEvent::Kind::LinkUp : TimelineEvent::Kind::LinkDown);
  s.kernel->link_up = up;
  ++s.kernel->link_epoch;
  if (!up) ++s.kernel->down_epoch;
  wake_all(s.kernel->sp_changes);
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
  s.sp->boot_delay = delay < std::chrono::milliseconds::zero() ? std::chrono::milliseconds(0) : delay;
}

std::chrono::milliseconds boot_delay() {
  State& s = state();
  StateGuard lock(s.mu);
  return s.sp->boot_delay;
}

bool wait_booted(std::chrono::milliseconds timeout) {
  State& s = state();
  Lock lock(s.mu);
  const Clock::time_point deadline = Clock::now() + timeout;
  settle(s);
  while (s.sp->booting || !s.kernel->link_up) {
    if (wait_on(lock, {}, &deadline) == -ETIMEDOUT) return false;
  }
  return true;
}

uint64_t boot_count() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return s.sp->boot_count;
}

int link_state_waiters() {
  State& s = state();
  StateGuard lock(s.mu);
  return s.kernel->link_waiters;
}

bool ssr_enabled() {
  State& s = state();
  StateGuard lock(s.mu);
  return s.kernel->ssr_enabled;
}

void set_firmware_name_file(const std::string& contents) {
  State& s = state();
  StateGuard lock(s.mu);
  s.sp->firmware_name_file = contents;
  s.sp->firmware_name_present = true;
  publish_firmware_name(s);
}

void remove_firmware_name_file() {
  State& s = state();
  StateGuard lock(s.mu);
  s.sp->firmware_name_present = false;
  publish_firmware_name(s);
}

}  // namespace emu
