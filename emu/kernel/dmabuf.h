// DMA buffers as the emulated kernel sees them.
#pragma once

#include <linux/ioctl.h>
#include <stdint.h>

#include <memory>

#include "kernel/dispatch.h"
#include "kernel/nodes.h"

namespace emu {

// DMA_BUF_IOCTL_SYNC and its flags, as the kernel's uapi header has them.
struct dma_buf_sync {
  uint64_t flags;
};
inline constexpr uint64_t kDmaBufSyncRead = 1;
inline constexpr uint64_t kDmaBufSyncWrite = 2;
inline constexpr uint64_t kDmaBufSyncEnd = 4;
inline constexpr uint32_t kDmaBufIoctlSync = _IOW('b', 0, dma_buf_sync);
static_assert(kDmaBufIoctlSync == 0x40086200u);

// What a driver makes of a descriptor of this process handed over for the SP:
// 0, -EBADF (not open), -EINVAL (not a DMA buffer of the platform's heap
// allocator) or -EACCES (not shared with the SP's VM). Made in the process
// that owns the descriptor, whose platform record knows its buffers.
int dma_buf_verdict(int fd);
// The same, of a descriptor as classify_fd found it for this command.
int dma_buf_verdict_of(const FdIdentity& fd);

// Resolves a descriptor the command names (its number in the caller) to the
// DMA buffer behind it and gives the SP side access to its memory. Returns 0
// or the caller's verdict (above); a passed descriptor that is no regular
// file is -EINVAL whatever the caller claimed.
int resolve_sp_dma_buf(const Command& cmd, int32_t fd, std::shared_ptr<DmaRegion>* out);

// The identity of whatever is behind a descriptor the command names: 0 or
// -EBADF (not open in the caller).
int buffer_identity(const Command& cmd, int32_t fd, uint64_t* dev, uint64_t* ino);

}  // namespace emu
