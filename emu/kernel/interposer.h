// The ioctl symbol of the process serves commands on the emulator's device
// nodes here, or hands them to a forwarder that one higher layer installs (the
// sandbox's emulator host serves them then: emu/host/client.h).
#pragma once

#include <stdint.h>

#include "emu/model.h"
#include "kernel/nodes.h"

namespace emu {

// Serves one command elsewhere: 0 or more, or -errno, as dispatch answers.
// `fd` is the descriptor the command was issued on, as classify_fd found it
// for this command.
using CommandForwarder = int (*)(Device device, const FdIdentity& fd, uint32_t code, void* arg);

// From now on every command of this process goes to `forwarder` (null: back
// to this process's own driver).
void set_command_forwarder(CommandForwarder forwarder);

}  // namespace emu
