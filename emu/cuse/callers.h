// The processes that issue commands on the nodes, as the host knows them: a
// key per process for the driver (what it holds is released when it ends,
// seen through a pidfd), and the descriptors its commands name, taken from
// it with pidfd_getfd.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>

#include <vekar_base/unique_fd.h>

namespace emu::cuse {

struct CallerProcess {
  uint64_t key = 0;  // Caller::process; never 0 and never a forwarding process's
  pid_t pid = 0;     // its thread-group id
  std::shared_ptr<const vekar::unique_fd> pidfd;
};

// The process of thread `tid` (the kernel names the calling thread): known
// from its first command on, and watched from then. 0 or -errno (-ESRCH: it
// has gone already).
int caller_of(pid_t tid, CallerProcess* out);

// After a command: when the process ended while it ran, what the command
// took came after the release, and is released again.
void release_if_gone(const CallerProcess& p);

// The caller's descriptor `fd` (its number there) as a descriptor of this
// process; not ok when it is not open there.
vekar::unique_fd take_descriptor(const CallerProcess& p, int fd);

// What the driver makes of a descriptor (this process's) named for the SP:
// 0, -EBADF, -EINVAL (no DMA buffer of the platform's heaps) or -EACCES (not
// shared with the SP's VM), from the label the platform gave the buffer.
int buffer_verdict(int fd);

}  // namespace emu::cuse
