// Hosting the emulator for the other processes of a sandbox.
//
// `vekar-emu run` starts one emulator host per sandbox: a process that runs
// the emulator (this library linked in, powered on) and serves its drivers
// on the sandbox's host socket. Every process started in the sandbox with the
// preload library forwards its commands on the emulated devices there, so
// all of them share one SP and one driver, with a driver's semantics across
// processes (one registration per name, release of a gone process's
// registrations and locks, DMA buffers passed as descriptors).
#pragma once

namespace emu {

// Serves this process's emulator (powered on already) to the sandbox's
// processes: listens on the host's socket, from threads of its own, for the
// rest of the process's life. A test may host its own emulator so. 0 or -errno.
int serve_sandbox();

}  // namespace emu
