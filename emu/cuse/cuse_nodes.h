// The emulator host behind real device nodes: /dev/vekar, /dev/sp_kernel and
// /dev/tevo_utils served as character devices through the kernel's CUSE
// driver, so that every process reaches the host's one driver and SP with
// real system calls and no preload. It needs the privilege to open /dev/cuse
// and to take descriptors from its callers: root, in a VM or on a board.
#pragma once

#include <sys/types.h>

#include <array>

namespace emu::cuse {

// The nodes' device numbers: the major of local and experimental use, one
// minor per node (sandbox::Node order: control, SP kernel, utility device).
inline constexpr unsigned kMajor = 240;
inline constexpr std::array<unsigned, 3> kMinors = {0, 1, 2};

// Registers the three devices on three descriptors of /dev/cuse (opened by
// the caller, so that a sandbox without it can serve them) and serves them
// from threads of their own for the rest of the process's life, the kernel's
// requests of each on a pool of threads (a blocked command holds one).
// Returns once the kernel has made all three devices: 0, or -errno.
int serve_nodes(const std::array<int, 3>& cuse_fds);

}  // namespace emu::cuse
