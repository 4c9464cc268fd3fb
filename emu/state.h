// The emulator's state: everything the emulated drivers, the SP and the test
// bed keep, in one object guarded by one mutex (state_mutex.h). In-process it
// is the test binary's own; under `vekar-emu run` it lives in the sandbox's
// emulator host (emu/host/) and serves every process of the sandbox, whose
// commands reach it forwarded. Besides it, a process keeps only what is its
// own: the blocked threads' own wake-up words and their count
// (kernel/waits.cc), the identities of the device nodes it opened
// (kernel/nodes.cc) and, forwarding, its connections to the host. What a
// process holds in the state (registrations, DMA-buffer locks) carries its
// owner, released when the process is gone (kernel/release.h). The mutex is
// let go where a thread waits (kernel/waits.h) and around an SP app's heavy
// work that needs none of the state (run_unlocked, sp/apps.h).
#pragma once

#include <stdint.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/model.h"
#include "kernel/driver_hooks.h"
#include "kernel/kernel_state.h"
#include "sp/sp_state.h"
#include "state_mutex.h"
#include "testbed/testbed_state.h"

namespace emu {

using Clock = std::chrono::steady_clock;

struct State {
  StateMutex mu;

  // The link to the SP and its boots, as the driver sees them.
  bool link_up = false;
  bool booting = false;
  Clock::time_point boot_done_at{};
  std::chrono::milliseconds boot_delay{20};
  uint64_t link_epoch = 0;   // every link transition
  uint64_t down_epoch = 0;   // every transition to down
  uint64_t boot_count = 0;
  bool ssr_enabled = false;
  int link_waiters = 0;      // threads inside a link-state wait
  // Per descriptor (Caller::process, its number there): the down_epoch as of
  // its last link-state answer. A wait on a descriptor that has missed a down
  // since then answers "down" at once.
  std::map<std::pair<uint64_t, int>, uint64_t> link_told;
  // Every blocked thread watches the SP's state: the link, boots and the
  // timing of the SP's next timed event (kernel/waits.h).
  WaitQueue sp_changes;
  // The link-state command answers "up" as its positive result (a driver
  // variant a test may ask for).
  bool link_state_as_result = false;

  // Control device.
  // A name is in the table while something refers to it: a registration,
  // a shareable channel, queued messages, a thread waiting on it
  // (kernel/channels.h).
  std::unordered_map<std::string, Channel> channels;
  // Payload bytes queued towards the SP on each process's registrations
  // (Caller::process; kMaxQueuedBytesPerProcess).
  std::unordered_map<uint64_t, size_t> to_sp_bytes_by_process;
  // DMA buffers: sync counts per buffer identity (dev, ino), and locks.
  std::map<std::pair<uint64_t, uint64_t>, DmaSync> dma_sync;
  std::vector<DmaLock> dma_locks;
  // Utility device.
  std::map<uint32_t, EventState> events;
  uint64_t event_abort_epoch = 0;     // every abort of the event waits
  // Threads in an event wait, by event (kept when the event is cleared), and
  // all of them for an abort.
  std::map<uint32_t, WaitQueue> event_waiters;
  WaitQueue event_aborts;
  std::optional<uint32_t> ssr_state;  // the last set-SSR-state value
  std::optional<std::vector<uint8_t>> fw_cmac_table;
  uint64_t fw_cmac_loads = 0;

  SpState sp;         // the SP itself (sp/)
  Testbed testbed;    // command log and injected faults (testbed/)
  DriverHooks hooks;  // what the test bed attached to the drivers
};

State& state();

}  // namespace emu
