// The ioctl symbol of the process serves commands on the emulator's device
// nodes here, or hands them to a forwarder that one higher layer installs (the
// sandbox's emulator host serves them then: emu/host/client.h).
#pragma once

#include <stdint.h>

#include "emu/model.h"

namespace emu {

// Serves one command elsewhere: 0 or more, or -errno, as dispatch answers.
using CommandForwarder = int (*)(Device device, int fd, uint32_t code, void* arg);

// From now on every command of this process goes to `forwarder` (null: back
// to this process's own driver).
void set_command_forwarder(CommandForwarder forwarder);

}  // namespace emu
