// `vekar-emu run`: the command in a sandbox with one emulator host.
#pragma once

#include <string>

namespace vekar_emu {

// Enters a sandbox with `state_dir` (filled with the sample firmware set when
// `fill_sample`), starts the emulator host in it, runs `command` (argv-style,
// null-terminated) with `preload` preloaded, and stops the host when it ends.
// Returns the exit status for vekar-emu: the command's, else (the command
// succeeded, the host did not end cleanly, as when a sanitizer reported in
// it) the host's; a command killed by a signal kills vekar-emu alike. If
// vekar-emu itself is killed, the command and the host are killed with it.
int run_in_sandbox(const std::string& state_dir, bool fill_sample, const std::string& preload, char** command);

}  // namespace vekar_emu
