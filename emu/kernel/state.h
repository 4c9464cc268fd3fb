// Shared state of the emulated drivers and SP, guarded by one mutex.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "emu/control.h"
#include "kernel/channel_queue.h"

namespace emu {

using Clock = std::chrono::steady_clock;

struct Channel {
  bool ap_registered = false;  // one AP-side registration at a time
  bool shareable = false;
  bool sp_served = false;      // an SP app serves this name
  // SP side (kernel/channel_queue.h).
  SpApp sp_app;                // the SP app attached to this name, if any
  std::deque<QueuedMessage> to_ap;
  std::deque<QueuedMessage> to_sp;
  uint64_t sp_epoch = 0;       // the down_epoch the queues belong to
  int busy_registrations = 0;  // the next N registrations answer EBUSY
  std::chrono::milliseconds reply_delay{0};
};

// A DMA buffer locked to a channel by name.
struct DmaLock {
  std::string ch_name;
  int32_t fd = -1;  // the descriptor as the locking process gave it
  std::shared_ptr<DmaRegion> region;
};

// CPU-access bracketing of one DMA buffer, as DMA_BUF_IOCTL_SYNC saw it.
struct DmaSync {
  uint64_t starts = 0;
  uint64_t ends = 0;
  uint64_t unmatched_ends = 0;  // an end without an open start
  uint64_t open = 0;            // starts not yet ended
};

// An SP event of the utility device: signalled during one boot of the SP.
struct EventState {
  bool signaled = false;
  uint64_t boot = 0;  // the boot (boot_count) in which it was signalled
};

struct FailRule {
  uint32_t code;
  int count;  // -1: for ever
  int err;
};

struct State {
  std::mutex mu;

  // Link and boot.
  bool link_up = false;
  bool booting = false;
  Clock::time_point boot_done_at{};
  std::chrono::milliseconds boot_delay{20};
  uint64_t link_epoch = 0;   // every link transition
  uint64_t down_epoch = 0;   // every transition to down
  uint64_t boot_count = 0;
  bool ssr_enabled = false;
  int link_waiters = 0;      // threads inside a link-state wait

  std::map<std::string, Channel> channels;
  std::vector<CommandRecord> log;
  std::vector<FailRule> failures;
  std::string firmware_name_file = "tevo1t.b01\n";
  bool firmware_name_present = true;

  // DMA buffers: sync counts per buffer identity (dev, ino), and locks.
  std::map<std::pair<uint64_t, uint64_t>, DmaSync> dma_sync;
  std::vector<DmaLock> dma_locks;

  // Utility device.
  std::map<uint32_t, EventState> events;
  uint64_t event_abort_epoch = 0;  // every abort of the event waits
  std::vector<std::pair<uint32_t, uint32_t>> event_status_overrides;  // (code, status)
  std::optional<uint32_t> ssr_state;  // the last set-SSR-state value
  std::optional<std::vector<uint8_t>> fw_cmac_table;
  uint64_t fw_cmac_loads = 0;

  // Run under `mu` whenever the SP completes a boot (power-on included).
  std::vector<std::function<void(State&)>> boot_hooks;
};

State& state();

// Applies the passage of time (a boot that has completed). Call with mu held.
void settle(State& s);

// Wakes every waiter; call with mu held after any change a waiter may await.
void notify_all_waiters();

// Blocks (mu released meanwhile) until notify_all_waiters, the deadline or a
// signal. Returns 0 on a wake-up (which may be spurious: re-check), -EINTR,
// or -ETIMEDOUT once the deadline has passed. The SP's boot completion is a
// deadline too, so waiters see it on time.
int wait_for_change(std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline);

// Takes the link down and schedules the boot. Call with mu held.
void begin_restart(State& s);

// Returns the injected errno for this code (consuming one), or 0. Mu held.
int take_failure(State& s, uint32_t code);

// Appends to the command log. Mu held.
void log_command(State& s, CommandRecord rec);

// SP events of the utility device. Mu held.
bool event_is_signaled(const State& s, uint32_t id);
void signal_event_locked(State& s, uint32_t id);

}  // namespace emu
