// Where the parts' states are put together; no part includes another's.
#include "state.h"

#include "kernel/kernel_state.h"
#include "sp/sp_state.h"
#include "testbed/testbed_state.h"

namespace emu {

State::State() : kernel(new KernelState()), sp(new SpState()), testbed(new TestbedState()) {}

State::~State() {
  delete testbed;
  delete sp;
  delete kernel;
}

State& state() {
  static State* s = new State();  // never destroyed: threads may outlive main
  return *s;
}

}  // namespace emu
