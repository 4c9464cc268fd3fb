// Command handlers of the emulated control device. Each runs with the state
// lock held (a blocking handler releases it while it waits), fills in what the
// command log should show, and returns 0 or more, or -errno.
#pragma once

#include <mutex>

#include "kernel/state.h"

namespace emu {

using Lock = std::unique_lock<std::mutex>;

int cmd_link_state(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_restart_sp(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_enable_ssr(State& s, Lock& lock, void* arg, CommandRecord& rec);

int cmd_create_shareable(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_register(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_unregister(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_is_server_connected(State& s, Lock& lock, void* arg, CommandRecord& rec);

int cmd_send_message(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_get_message(State& s, Lock& lock, void* arg, CommandRecord& rec);
int cmd_next_request_size(State& s, Lock& lock, void* arg, CommandRecord& rec);

// Copies a channel name out of a record (at most 31 characters are taken).
std::string name_of(const char* field);

}  // namespace emu
