// What the emulated drivers keep: the link as the driver sees it, channels
// with their SP-side queues, DMA-buffer locks and sync counts, the utility
// device's events, and the hooks the test bed attached. Only kernel/ touches
// it; the SP reaches it through interface/sp_interface.h.
#pragma once

#include <stdint.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "interface/testbed_hooks.h"
#include "kernel/channel_queue.h"
#include "kernel/wait_queue.h"
#include "state.h"

namespace emu {

struct Channel {
  const std::string* name = nullptr;  // its key in KernelState::channels
  bool ap_registered = false;  // one AP-side registration at a time
  uint64_t ap_owner = 0;       // the process that holds it (Caller::process)
  uint64_t ap_generation = 0;  // every registration of the name: a wait
                               // belongs to the one it began in
  bool shareable = false;
  // Threads that hold on to the channel across a release of the state lock
  // (a wait, a delivery to its SP app): while any does, it stays in the
  // table (kernel/channels.h, ChannelPin).
  uint32_t pins = 0;
  // SP side (kernel/channel_queue.h).
  std::deque<QueuedMessage> to_ap;
  std::deque<QueuedMessage> to_sp;
  // An SP-side client (emu/control.h) has used the channel in this boot: it
  // takes the AP side's messages, which outlive the registration that sent
  // them; without one they go with it.
  bool sp_client = false;
  uint64_t sp_epoch = 0;       // the down_epoch the queues belong to
  // Threads waiting for a message in each direction.
  WaitQueue to_ap_waiters;
  WaitQueue to_sp_waiters;
  // The channel's SP app serves one request at a time, in the order the
  // requests arrived: each delivery to it takes a turn, and waits until the
  // turns before it have ended (an app may work with the state lock let go).
  // Counted in the boot the queues belong to.
  uint64_t app_turns_taken = 0;
  uint64_t app_turns_ended = 0;
  WaitQueue app_turn_waiters;
};

// A DMA buffer locked to a channel by name.
struct DmaLock {
  std::string ch_name;
  int32_t fd = -1;  // the descriptor as the locking process gave it
  std::shared_ptr<DmaRegion> region;
  uint64_t owner = 0;  // the locking process (Caller::process)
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
  uint64_t boot = 0;  // the SP's boot (sp_boot_count) in which it was signalled
};

struct KernelState {
  // The link to the SP, as the driver sees it.
  bool link_up = false;
  uint64_t link_epoch = 0;   // every link transition
  uint64_t down_epoch = 0;   // every transition to down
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
  uint64_t fw_cmac_loads = 0;         // firmware-CMAC tables handed to it

  DriverHooks hooks;  // what the test bed attached to the drivers
};

}  // namespace emu
