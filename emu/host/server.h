// The emulator host's socket: the accept loop and one thread per connection.
//
// Bounds: at most kMaxConnections connections at once, kMaxPerProcess of
// them from one process, both counting the connections that have not sent
// their Hello yet; a connection beyond them is answered -EAGAIN
// (forwarding.h) and closed. A connection that has not sent its Hello within
// kHelloDeadlineMs is closed.
#pragma once

#include <stdint.h>

#include <vekar_base/unique_fd.h>

namespace emu::host {

inline constexpr int kMaxConnections = 512;
inline constexpr int kMaxPerProcess = 128;

// The host's two listening sockets (host_socket.h).
struct HostSockets {
  vekar::unique_fd stream;    // Process and Ctl connections
  vekar::unique_fd commands;  // Commands connections
  int error = 0;              // -errno when they could not be made
};

// Makes the sockets' directory in the sandbox's /dev, binds both sockets
// (replacing stale ones) and listens.
HostSockets listen_on_host_sockets();

// Serves the connections of both sockets from threads of their own, for the
// rest of the process's life. 0 or -errno.
int start_accepting(HostSockets sockets);

}  // namespace emu::host
