// Writes a whole text to a descriptor, again after a signal and after a short
// write. What could not be written is dropped: the callers write to a terminal
// or to a pipe whose reader may be gone, and have nothing better to do then.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <string_view>

namespace vekar {

inline void write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vekar
