// Reading an image file whole, for the subcommands that hand images to the
// library in memory.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vekar_base/unique_fd.h>

namespace vekarctl {

// The first `max` bytes of the file at path (all of it when shorter); 0, or
// the negated errno value of the failing open or read.
inline int read_image_file(const std::string& path, size_t max, std::vector<uint8_t>* image) {
  const vekar::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return -errno;
  image->assign(max, 0);
  size_t got = 0;
  while (got < image->size()) {
    const ssize_t n = read(fd.get(), image->data() + got, image->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  image->resize(got);
  return 0;
}

// The image's IAR name: the file name without directory and extension.
inline std::string image_name_of(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  return name.substr(0, name.find('.'));
}

}  // namespace vekarctl
