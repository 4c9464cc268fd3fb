// Power-on of the whole emulator: the test bed attached to the drivers and
// the SP, then the SP's first boot.
#include "emu/control.h"
#include "interface/testbed_interface.h"
#include "testbed/install.h"

namespace emu {

extern int interposer_anchor;

void power_on() {
  interposer_anchor = 1;
  State& s = state();
  StateGuard lock(s.mu);
  if (sp_powered(s)) return;
  install_testbed(s);
  power_on_sp(s);
}

}  // namespace emu
