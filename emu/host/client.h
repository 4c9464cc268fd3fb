// The interposer's side of the emulator host: in a process preloaded inside a
// sandbox whose host runs, every command on the emulator's devices is
// forwarded to the host instead of served here.
#pragma once

#include <stdint.h>

#include <vector>

#include "emu/model.h"
#include "kernel/nodes.h"

namespace emu::host {

// Called by the preload library's constructor when the host's socket exists.
void enable_forwarding();
bool forwarding_enabled();

// Forwards one command issued on `fd` (a descriptor of `device`) with the
// third argument `arg`, and writes what the host's copy-out gave back to
// `arg`. 0 or more, or -errno (-EIO: the host cannot be reached, or answered
// beyond the caller's record; -EAGAIN: the host refused the connection).
int forward_command(Device device, const FdIdentity& fd, uint32_t code, void* arg);

// The descriptor numbers of this process's connections to the host,
// ascending. A close of a range of numbers leaves them open: the program
// knows nothing of them, as it would not on a device.
std::vector<int> own_descriptors();

}  // namespace emu::host
