// Shared state of the emulated drivers and SP, guarded by one mutex.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emu/control.h"

namespace emu {

using Clock = std::chrono::steady_clock;

struct Channel {
  bool ap_registered = false;  // one AP-side registration at a time
  bool shareable = false;
  bool sp_served = false;      // an SP app serves this name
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

  std::map<std::string, Channel> channels;
  std::vector<CommandRecord> log;
  std::vector<FailRule> failures;
  std::string firmware_name_file = "tevo1t.b01\n";
  bool firmware_name_present = true;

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

}  // namespace emu
