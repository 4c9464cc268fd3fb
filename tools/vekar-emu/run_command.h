// `vekar-emu run`: the command in a sandbox with one emulator host.
#pragma once

#include <string>

#include "daemon_ids.h"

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
//
// `daemon`, when it names ids, is recorded in the state directory; else the
// record's ids are taken: they own the database directories and are the
// nodes' group.
//
// With `trace` (a path) the sandbox's trace (vekar-emu ctl trace) is written
// there when the command has ended. `quiet`: no notice on stderr of the
// nodes served through the kernel.
int run_in_sandbox(const std::string& state_dir, const std::string& preload, char** command, bool cuse = false,
                   const DaemonIds& daemon = {}, const std::string& trace = "", bool quiet = false);

}  // namespace vekar_emu
