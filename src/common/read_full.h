// Reading a whole count of bytes from a descriptor.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

namespace vekar {

// Reads until n bytes are in buf or the file ends, retrying interrupted and
// partial reads. The count read (below n only at the end of the file), or
// -errno of the failing read.
inline ssize_t read_full(int fd, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, static_cast<char*>(buf) + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace vekar
