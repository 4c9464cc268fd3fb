// Where the drivers (kernel/) and the SP (sp/) meet. Neither includes the
// other's headers: each side implements its half of this interface and calls
// the other half only through it.
//
//   the drivers -> the SP  a request for an SP app (whose reply is handed
//                          back to the driver), the passage of time (a
//                          boot completing, a restart the SP scheduled), a
//                          restart, the SP's storage of what the utility
//                          device is handed;
//   the SP -> the drivers  a message of the SP side posted for the AP side
//                          (a request of the SP-side client), the link
//                          going down and coming up with a boot, the end
//                          of the boot (the DMA locks dropped, the
//                          PIL-called event), and what the driver knows
//                          of a DMA buffer (its lock, its CPU access).
//
// Everything here runs with the state lock held (REQUIRES(s.mu), which the
// clang build checks at every call), except the work an SP app hands to
// run_unlocked.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emu/model.h"
#include "state.h"

namespace emu {

// An SP app: the reply to `request` on `channel`, or nothing. Called with the
// state lock held; its heavy work may run without it (run_unlocked).
using SpApp = std::function<std::optional<SpMessage>(State& s, const std::string& channel,
                                                      const SpMessage& request)>;

// The SP side accepts messages up to this size (a server's request buffer).
inline constexpr size_t kMaxSpMessage = 4096;

// ---- The SP, for the drivers (implemented in sp/) ----

// Whether an SP app serves this channel now (whatever the link's state).
bool sp_app_serves(const State& s, const std::string& channel) REQUIRES(s.mu);
// What an SP app made of one request: its reply, if any, for the driver to
// queue for the AP side of the request's channel (as post_for_ap does),
// deliverable from `ready_at` on; `restart_when_taken`: the SP restarts once
// the AP side has taken it.
struct SpAppReply {
  std::optional<SpMessage> msg;
  Clock::time_point ready_at{};
  bool restart_when_taken = false;
};
// Hands a request the AP side sent to the channel's SP app and returns its
// reply (none when no app serves the channel now, or when the SP went down
// meanwhile: the request died with that boot). The driver hands a channel's
// requests one at a time, in the order they arrived, also while an app works
// without the lock: the next is handed once this returns.
SpAppReply deliver_to_sp_app(State& s, const std::string& channel, const SpMessage& request) REQUIRES(s.mu);
// Applies the passage of time: a boot that has completed, a restart that a
// reset request scheduled.
void settle(State& s) REQUIRES(s.mu);
// The earliest time at which settle will change something, if any.
std::optional<Clock::time_point> next_timed_sp_event(const State& s) REQUIRES(s.mu);
// Restarts the SP: the link goes down now, the boot completes after the boot
// delay.
void begin_restart(State& s) REQUIRES(s.mu);
// Has the SP restart `after` from now (or earlier, if a restart is already
// scheduled sooner).
void schedule_restart(State& s, std::chrono::milliseconds after) REQUIRES(s.mu);
// The SP keeps the last firmware-CMAC table handed to the utility device
// (the SP's copy is the one there is: the driver keeps none). 0 or -errno.
int store_fw_cmac_table(State& s, std::vector<uint8_t> table) REQUIRES(s.mu);
// Whether the SP is booting (down, or its boot not yet complete), and the
// boots it has completed since power-on (power-on's is the first).
bool sp_booting(const State& s) REQUIRES(s.mu);
uint64_t sp_boot_count(const State& s) REQUIRES(s.mu);

// ---- The drivers, for the SP (implemented in kernel/) ----

// Queues a message of the SP side (an app's reply, a request of the SP-side
// client) for the AP side of the channel, deliverable from `ready_at` on (but
// not before the message queued ahead of it: messages arrive in order);
// `restart_when_taken`: the SP restarts once the AP side has taken it.
// 0 or -ENOBUFS.
int post_for_ap(State& s, const std::string& channel, SpMessage msg, Clock::time_point ready_at,
                bool restart_when_taken = false) REQUIRES(s.mu);
// The link as the driver sees it: down at the start of a restart (pending
// waits fail), up when the boot completes.
void link_goes_down(State& s) REQUIRES(s.mu);
void link_comes_up(State& s) REQUIRES(s.mu);
// Every transition of the link to down so far: an SP app's request whose
// work spans one died with that boot.
uint64_t link_down_count(const State& s) REQUIRES(s.mu);
// An instant of the timeline (a restart, a boot, a link change), now.
void note_on_timeline(State& s, TimelineEvent::Kind kind) REQUIRES(s.mu);
// The drivers' part of the end of a boot: the SP holds no DMA buffer any
// more, and the PIL-called event is signalled.
void drop_dma_locks(State& s) REQUIRES(s.mu);
void signal_sp_event(State& s, uint32_t id) REQUIRES(s.mu);
// Runs an SP app's heavy `work` (a CMAC over an image) with the state lock
// released, so that other channels' commands go on meanwhile; called by the
// app (through run_unlocked, sp/apps.h), lock held, and the lock is held
// again when it returns. The work touches no state: it computes from what
// the app took under the lock (its buffers kept alive by their DmaRegion
// handles), and the app publishes the result after it. False when the SP
// went down meanwhile: the request died with that boot, so the app
// publishes nothing, and its reply is dropped as every reply made stale by a
// restart is. Outside a driver command (no lock held by the thread's
// command) the work runs as it is, and true.
bool run_without_state_lock(State& s, const std::function<void()>& work) REQUIRES(s.mu);
// The timing of the SP's next timed event changed: waiters take the new
// deadline.
void sp_timing_changed(State& s) REQUIRES(s.mu);
// Whether the buffer is locked to `channel`, and whether a CPU access to it
// was started and not yet ended (DMA_BUF_IOCTL_SYNC).
bool buffer_locked_to(const State& s, const DmaRegion& region, const std::string& channel) REQUIRES(s.mu);
bool cpu_access_open(const State& s, const DmaRegion& region) REQUIRES(s.mu);

}  // namespace emu
