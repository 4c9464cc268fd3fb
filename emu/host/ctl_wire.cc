/*
 * Moves exactly `size` bytes over a socket, continuing after partial transfers and interrupting
 * signals; the result is 0 or -errno.
 */
#include "host/ctl_wire.h"

#include <errno.h>
#include <sys/socket.h>

namespace emu::ctl {

int write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE instead of just failing with EPIPE.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The peer closed before all bytes came; recv sets no errno for that.
    if (n == 0) return -EPIPE;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace emu::ctl
