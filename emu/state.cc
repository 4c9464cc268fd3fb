#include "state.h"

namespace emu {

State& state() {
  static State* s = new State();  // never destroyed: threads may outlive main
  return *s;
}

}  // namespace emu
