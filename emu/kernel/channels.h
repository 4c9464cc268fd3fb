// Kernel-side access to a channel's SP side, shared by the message commands,
// the SP apps and the control API. All of it runs with the state lock held.
#pragma once

#include <string>

#include <optional>

#include "kernel/waits.h"

namespace emu {

// The channel of this name (created when new), its SP side synced with the
// current SP boot: queues made stale by a restart or link-down are dropped.
// A channel stays where it is for the state's life: a command looks it up
// once and hands it on.
Channel& channel_of(State& s, const std::string& name);
// The same for a channel already looked up, after the lock was let go.
Channel& synced(State& s, Channel& ch);

// Whether the SP side can take messages now (link up, not booting).
bool sp_side_up(const State& s);

// Delivers a message sent by the AP side on a registered channel: to the
// channel's SP app (whose reply, if any, is queued for the AP side of this
// channel), else to the to_sp queue. The app serves the channel's
// requests one at a time in the order they arrive: while it is still busy
// with an earlier one (working without the lock), this waits for its turn,
// uninterruptibly as the app's own work does (lock released meanwhile); a
// restart meanwhile ends the wait, the request dying with the boot (0, no
// reply). Returns 0 or -errno: -EINVAL (payload 0 or above 268 bytes, name
// not registered), -ENOTCONN (SP down), -ENOBUFS (queue full). Used by the
// plain and the modified send.
int deliver_from_ap(State& s, Lock& lock, const std::string& name, Channel& ch, const SpMessage& msg);

// Drops the messages that have arrived for the AP side of the channel, as its
// registration ends. A reply still on its way (an SP app's delayed reply) is
// not the driver's yet: it stays and arrives at its time.
void drop_arrived_for_ap(Channel& ch);

// Takes the message at the front of the channel's to_ap queue (there must be
// one): the AP side has received it. A reply that asked for it restarts the SP
// now.
SpMessage take_for_ap(State& s, Channel& ch);

// Blocks (lock released meanwhile) until a deliverable message waits in the
// chosen queue, the deadline passes (null: none), a signal comes or the link
// goes down. Returns 0 with the message at the queue's front, -ETIMEDOUT,
// -EINTR or -ECONNRESET.
enum class Direction { ToAp, ToSp };
int wait_for_message(State& s, Lock& lock, Channel& ch, Direction dir, const Clock::time_point* deadline);

// The deadline of a command's timeout_ms (0: none).
std::optional<Clock::time_point> deadline_after_ms(uint32_t timeout_ms);

}  // namespace emu
