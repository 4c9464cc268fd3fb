// Modified messages (a message with a DMA-buffer table) and DMA-buffer locks.
#pragma once

#include <stdint.h>

#include "vekar/vekar_dma.h"
#include "vekar/vekar_transport.h"

namespace vekar {

// Sends `size` bytes of `buf` on the channel with the four-entry table, which
// reaches the driver unchanged. The driver's result or a negated errno value.
int vekar_send_modified_message(const char* ch_name, const void* buf, uint32_t size,
                                const vekar_dma_info_table* info_table, uint32_t timeout_ms);

// Issues the lock (VEKAR_IOCTL_LOCK_DMA_BUF) or unlock (VEKAR_IOCTL_UNLOCK_DMA_BUF)
// command for the buffer `fd` on the channel named `ch_name`. The driver's
// result or a negated errno value; -EINVAL for a bad name or a descriptor
// outside 0 to 999.
int vekar_manage_dma_buffer_lock(const char* ch_name, int32_t fd, uint32_t cmd);

}  // namespace vekar
