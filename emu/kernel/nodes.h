// Recognises descriptors of the emulator's device nodes.
#pragma once

#include <sys/types.h>

namespace emu {

enum class FdKind { Other, Control, Utils, DmaBuf };

// A descriptor as classify_fd found it, for the one command it classified:
// what its fstat said (open: whether it was; regular: a regular file, with
// its identity).
struct FdIdentity {
  int fd = -1;
  bool open = false;
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Classifies an open descriptor by the node it was opened from (DmaBuf: a
// buffer of the platform's DMA-BUF heap allocator). With `seen`, what its
// one fstat found.
FdKind classify_fd(int fd, FdIdentity* seen = nullptr);

// The node descriptors classify_fd found, kept by number for a process whose
// closes are watched (preload_closes.h: each watched way of freeing a number
// calls forget_fds before and after it; a raw close system call is not
// seen). A kept node descriptor is classified without its fstat. Off until
// remember_node_fds, which is called before the process has threads.
void remember_node_fds();
// Forgets what is known of the descriptors [first, last].
void forget_fds(unsigned first, unsigned last);

}  // namespace emu
