// The SP section of the control API: loaded apps and the reset mode.
#include <utility>

#include "kernel/kernel_state.h"
#include "sp/sp_state.h"

#include "emu/control.h"
#include "sp/boot.h"
#include "sp/sp_kernel.h"

namespace emu {

std::vector<LoadedApp> loaded_apps() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return s.sp->loaded_apps;
}

void mark_app_loaded(const std::string& name) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  add_loaded_app(s, name);
}

void on_unlocked_sp_work(std::function<void()> begins) {
  State& s = state();
  StateGuard lock(s.mu);
  s.kernel->hooks.unlocked_work_begins = std::move(begins);
}

void set_reset_mode(ResetMode mode) {
  State& s = state();
  StateGuard lock(s.mu);
  s.sp->reset_mode = mode;
}

}  // namespace emu
