// Command handlers of the emulated control device /dev/vekar. Each runs with
// the state lock held (a blocking handler releases it while it waits) on the
// driver's copy of the record (kernel/dispatch.h), and returns 0 or more, or
// -errno.
#pragma once

#include "kernel/dispatch.h"

namespace emu {

int cmd_link_state(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_restart_sp(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_enable_ssr(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);

int cmd_create_shareable(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_register(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_unregister(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_is_server_connected(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);

int cmd_send_message(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_get_message(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_next_request_size(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);

int cmd_lock_dma_buf(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_unlock_dma_buf(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);
int cmd_send_modified(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu);

}  // namespace emu
