// `vekar-emu run`: the command in a sandbox with one emulator host.
#pragma once

#include <string>

namespace vekar_emu {

// Takes the lock of `state_dir` (refused while another run holds it), enters
// a sandbox with it (the sample firmware set put in when its vendor images
// are missing), starts the emulator host in it, runs `command` (argv-style,
// null-terminated) with `preload` preloaded, and stops the host when it ends.
// Returns the exit status for vekar-emu: the command's, else (the command
// succeeded, the host did not end cleanly, as when a sanitizer reported in
// it) the host's; a command killed by a signal kills vekar-emu alike. If
// vekar-emu itself is killed, the command and the host are killed with it.
//
// With `cuse` the host serves the three nodes as real character devices
// through the kernel's CUSE driver (emu/cuse/), the sandbox gets the kernel's
// DMA-BUF heaps, and `command` runs without the preload: needs root and the
// cuse module, so it is for a VM or a development board.
int run_in_sandbox(const std::string& state_dir, const std::string& preload, char** command, bool cuse = false);

}  // namespace vekar_emu
