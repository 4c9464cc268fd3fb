// The SP section of the control API: loaded apps and the reset mode.
#include <utility>

#include "emu/control.h"
#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"

namespace emu {

std::vector<LoadedApp> loaded_apps() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return sp_loaded_apps(s);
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
  driver_hooks(s).unlocked_work_begins = std::move(begins);
}

void set_reset_mode(ResetMode mode) {
  State& s = state();
  StateGuard lock(s.mu);
  set_sp_reset_mode(s, mode);
}

}  // namespace emu
