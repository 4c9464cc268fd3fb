// DMA buffers as the emulated kernel sees them.
#pragma once

#include <linux/ioctl.h>
#include <stdint.h>

#include <memory>

#include "kernel/dispatch.h"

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

// Resolves a descriptor of the calling process to the DMA buffer behind it and
// gives the SP side access to its memory. Returns 0, -EBADF (not open), -EINVAL
// (not a DMA buffer) or -EACCES (not shared with the SP's VM).
int resolve_sp_dma_buf(int fd, std::shared_ptr<DmaRegion>* out);

}  // namespace emu
