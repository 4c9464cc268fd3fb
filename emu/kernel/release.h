// What the driver does when a process is gone (its last descriptor of the
// devices closed): the release of everything it held.
#pragma once

#include <stdint.h>

namespace emu {

// Drops the process's channel registrations (with the messages queued for
// them) and its DMA-buffer locks, and wakes every waiter. `process` is a
// Caller::process of a forwarding process; the in-process emulator's own (0)
// is never released.
void release_process(uint64_t process);

// Drops what the driver keeps for one open file of the devices (`fd` as the
// commands of `process` named it) when that file is released while the
// process lives on: its link-state view. Registrations and locks are the
// process's, and stay until it ends.
void release_open_file(uint64_t process, int fd);

}  // namespace emu
