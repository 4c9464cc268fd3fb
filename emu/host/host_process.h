// The emulator host as a process: started by `vekar-emu run` inside the
// sandbox, before the command, and stopped after it.
#pragma once

#include <sys/types.h>

namespace emu::host {

// Forks the host: the child powers the SP on, listens on the host's socket
// and serves it until it gets SIGTERM (then it removes the socket and exits
// through exit(), so that exit handlers and the sanitizers' checks run) or
// its parent dies. SIGINT and SIGQUIT (a terminal's) are the command's, not
// the host's: the child ignores them. Call with no other thread running.
// Returns the child's pid once it listens, or -errno.
//
// `front_end`, when given, is a second way in besides the host's socket (the
// nodes served through the kernel: emu/cuse/), started in the child once the
// socket listens; the host counts as listening once it returns 0.
using FrontEnd = int (*)(void* arg);
pid_t start_host(FrontEnd front_end = nullptr, void* arg = nullptr);

// Stops the host in order and waits for it; its wait status, or -errno.
int stop_host(pid_t host);

}  // namespace emu::host
