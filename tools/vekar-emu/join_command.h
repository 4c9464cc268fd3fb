// `vekar-emu join`: a second shell's way into a running sandbox.
#pragma once

#include <string>

namespace vekar_emu {

// Enters the sandbox whose host runs for `state_dir` (its pid file). 0, or 1
// with the reason printed (no host runs, a stale pid file, not a host).
int join_sandbox(const std::string& state_dir);

//   vekar-emu join [--state DIR] -- COMMAND [ARG...]
// Runs COMMAND in that sandbox with `preload` preloaded, as `vekar-emu run`
// runs its command: its processes reach the same emulated SP.
int join_command(int argc, char** argv, const std::string& default_state, const std::string& preload);

}  // namespace vekar_emu
