// What the emulated drivers keep: channels with their SP-side queues, DMA-buffer
// locks and sync counts, and the utility device's events. Part of State.
#pragma once

#include <stdint.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "kernel/channel_queue.h"
#include "kernel/wait_queue.h"

namespace emu {

struct Channel {
  const std::string* name = nullptr;  // its key in State::channels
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
  uint64_t boot = 0;  // the boot (boot_count) in which it was signalled
};

}  // namespace emu
