// Entry points of the emulated drivers. Each returns 0 or more, or -errno.
#pragma once

#include <stdint.h>

namespace emu {

int control_device_ioctl(uint32_t code, void* arg);
int utils_device_ioctl(uint32_t code, void* arg);
// A DMA buffer's descriptor (DMA_BUF_IOCTL_SYNC).
int dma_buf_ioctl(int fd, uint32_t code, void* arg);

}  // namespace emu
