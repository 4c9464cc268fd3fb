#include "sample_state.h"

namespace vekar_emu {

int fill_sample_state() { return 0; }

}  // namespace vekar_emu
