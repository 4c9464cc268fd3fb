// The emulator host's socket: the accept loop and one thread per connection.
//
// Bounds: at most kMaxConnections connections at once, kMaxPerProcess of
// them from one process; a connection beyond them is answered -EAGAIN
// (forwarding.h) and closed. Nothing else is refused.
#pragma once

#include <stdint.h>

namespace emu::host {

inline constexpr int kMaxConnections = 512;
inline constexpr int kMaxPerProcess = 128;

// Makes the socket's directory in the sandbox's /dev, binds the socket
// (replacing a stale one) and listens. The listening descriptor or -errno.
int listen_on_host_socket();

// Whether the process of this owner key still holds its Process connection.
bool process_is_live(uint64_t process);

// Serves the connections of `listener` from a thread of its own, for the
// rest of the process's life. 0 or -errno.
int start_accepting(int listener);

}  // namespace emu::host
