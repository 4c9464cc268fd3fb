// A Commands connection in the host: the forwarded commands of one client
// thread, one at a time, each served by the one dispatcher.
#pragma once

#include <stdint.h>

#include <atomic>

namespace emu::host {

// Serves the connection (its Hello answered) until the peer closes it or
// breaks its framing. `process` is the owner key of the peer's process,
// `live` whether it is still known (cleared as it goes, before what it held
// is released).
// `pid` and `tid`: the calling process and thread, for the command log.
void serve_commands(int sock, uint64_t process, const std::atomic<bool>& live, int32_t pid = 0, int32_t tid = 0);

}  // namespace emu::host
