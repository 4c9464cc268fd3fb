// The environment that preloads the emulator into a command of the sandbox
// (`vekar-emu run` and `vekar-emu join`).
#pragma once

#include <string>

namespace vekar_emu {

// Puts `preload` first in LD_PRELOAD (and, in an AddressSanitizer build,
// tells the runtime that it need not come first).
void set_preload_env(const std::string& preload);

}  // namespace vekar_emu
