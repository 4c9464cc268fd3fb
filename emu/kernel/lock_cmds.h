// DMA-buffer lock commands of the control device, and the send-modified-message
// command.
#pragma once

#include <memory>

#include "kernel/commands.h"

namespace emu {

int cmd_lock_dma_buf(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_unlock_dma_buf(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_send_modified(State& s, Lock& lock, void* arg, CommandRecord& rec);

// The buffer locked to `ch_name` with descriptor `fd`, as the SP side sees it
// (null when there is no such lock). Mu held.
std::shared_ptr<DmaRegion> find_locked_buffer(State& s, const std::string& ch_name, int32_t fd);

}  // namespace emu
