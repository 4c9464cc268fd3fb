// The SP side of a channel: its message queues and the SP app that serves it.
//
// Every channel name has two queues, one per direction:
//   to_ap  messages for the AP side: an SP app's replies to an AP client, and
//          requests of an SP-side client to an AP server;
//   to_sp  messages from the AP side that no SP app consumed: an AP server's
//          responses (collected by the SP-side client of emu/control.h), and
//          requests of an AP client on a channel without an app.
// A queued message is an SpMessage (emu/model.h): the payload and, for a
// modified message, the four-entry DMA table as the driver resolved it. The
// plain and the modified send commands deliver through the same path
// (deliver_from_ap below), so an SP app sees both kinds alike.
//
// SP apps. The SP (sp/apps.cc) keeps the apps and which channel each
// serves; the driver hands it every message the AP side sends on a channel an
// app serves (interface/sp_interface.h), and the app's reply comes back with
// the call, for the driver to queue on the channel it delivered on. An app
// may look at and change the emulator's state (DMA buffers, restart, events)
// but must not call the control API, which takes the same lock.
//
// Restart. The SP side's state of a channel (both queues) belongs to the SP
// boot in which it was made: every accessor first syncs the channel with the
// state's down_epoch, dropping whatever an SP restart or link-down made
// stale, and every blocked channel wait fails with ECONNRESET when the link
// goes down under it. Registrations and attached apps stay.
#pragma once

#include <stdint.h>

#include <chrono>

#include "emu/model.h"
#include "interface/sp_interface.h"

namespace emu {

struct QueuedMessage {
  SpMessage msg;
  Clock::time_point ready_at;  // not delivered before this time (reply delay)
  bool restart_when_taken = false;  // the SP goes down shortly after the AP side has taken it
  // Towards the SP: the process whose kMaxQueuedBytesPerProcess the message
  // counts against, while it does (0 bytes once its registration ended).
  uint64_t charged_to = 0;
  size_t charged_bytes = 0;
};

// At most this many messages wait in one direction of one channel.
inline constexpr size_t kMaxQueuedMessages = 64;
// kMaxQueuedBytesPerProcess (emu/model.h): more than the 64 largest
// messages on each of the library's 32 channels.

}  // namespace emu
