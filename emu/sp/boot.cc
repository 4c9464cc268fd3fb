// The boot sequence of the emulated SP: what every boot does, in order.
#include "sp/boot.h"

#include "interface/sp_interface.h"
#include "sp/apps.h"
#include "sp/published_cmacs.h"
#include "sp/sp_kernel.h"
#include "sp/storage.h"
#include "sp/sysfs.h"

namespace emu {
namespace {

constexpr uint32_t kPilCalled = 0;

void signal_pil_called(State& s) REQUIRES(s.mu) { signal_sp_event(s, kPilCalled); }

struct BootStep {
  const char* what;
  void (*run)(State& s);
};

// Run under mu, in this order, whenever the SP completes a boot.
constexpr BootStep kBootSteps[] = {
    {"the SP holds no DMA buffer any more", drop_dma_locks},
    {"no app is loaded", forget_loaded_apps},
    {"the firmware publishes its sysfs files", publish_sysfs_files},
    {"the SP publishes the CMACs of its firmware file as it finds it now", publish_calculated_cmacs},
    {"the PIL-called event ends the boot", signal_pil_called},
};

void complete_boot(State& s) REQUIRES(s.mu) {
  s.sp->booting = false;
  link_comes_up(s);
  ++s.sp->boot_count;
  note_on_timeline(s, TimelineEvent::Kind::Boot);
  for (const BootStep& step : kBootSteps) step.run(s);
  sp_timing_changed(s);
}

}  // namespace

void settle(State& s) {
  if (s.sp->restart_at && Clock::now() >= *s.sp->restart_at) begin_restart(s);
  if (s.sp->booting && Clock::now() >= s.sp->boot_done_at) complete_boot(s);
}

bool sp_booting(const State& s) { return s.sp->booting; }

uint64_t sp_boot_count(const State& s) { return s.sp->boot_count; }

std::optional<Clock::time_point> next_timed_sp_event(const State& s) {
  std::optional<Clock::time_point> next = s.sp->restart_at;
  if (s.sp->booting && (!next || s.sp->boot_done_at < *next)) next = s.sp->boot_done_at;
  return next;
}

void schedule_restart(State& s, std::chrono::milliseconds after) {
  const Clock::time_point at = Clock::now() + after;
  if (!s.sp->restart_at || at < *s.sp->restart_at) s.sp->restart_at = at;
  sp_timing_changed(s);  // waiters take the new deadline
}

void begin_restart(State& s) {
  s.sp->restart_at.reset();
  note_on_timeline(s, TimelineEvent::Kind::Restart);
  s.sp->booting = true;
  s.sp->boot_done_at = Clock::now() + s.sp->boot_delay;
  link_goes_down(s);
}

}  // namespace emu

namespace emu {

void power_on_sp(State& s) {
  if (s.sp->powered) return;
  s.sp->powered = true;
  open_storage(s);
  install_builtin_apps(s);
  s.sp->booting = true;
  s.sp->boot_done_at = Clock::now();
  settle(s);
}

}  // namespace emu
