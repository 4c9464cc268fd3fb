// Kernel-side access to a channel's SP side, shared by the message commands,
// the SP apps and the control API. All of it runs with the state lock held.
//
// The table of channels keeps a name only while something refers to it: an
// AP-side registration, a shareable channel, messages queued either way, or
// a thread that holds on to it across a release of the lock (ChannelPin). A
// command that needs a registration looks the name up and creates nothing;
// the registration's end, a restart that empties the queues and the last
// pin's end erase a name that nothing refers to any more.
#pragma once

#include <string>

#include <optional>

#include "kernel/kernel_state.h"
#include "kernel/waits.h"

namespace emu {

// The channel of this name (created when new), its SP side synced with the
// current SP boot: queues made stale by a restart or link-down are dropped.
// For what makes a name refer to something: a registration, a shareable
// channel, the SP side's messages and waits.
Channel& channel_of(State& s, const std::string& name) REQUIRES(s.mu);
// The channel of this name when the table has it (synced), else null.
Channel* find_channel(State& s, const std::string& name) REQUIRES(s.mu);
// The channel whose AP-side registration `process` (Caller::process) holds,
// synced; null when nobody holds one, or another process does.
Channel* registration_of(State& s, const std::string& name, uint64_t process) REQUIRES(s.mu);
// The same for a channel already looked up, after the lock was let go.
Channel& synced(State& s, Channel& ch) REQUIRES(s.mu);
// Erases the channel when nothing refers to it any more (above). The
// reference is not to be used after it.
void forget_if_unused(State& s, Channel& ch) REQUIRES(s.mu);
// Drops the queues of every channel made stale by a restart, and forgets
// the names that leaves without use. On the link going down.
void sweep_channels(State& s) REQUIRES(s.mu);

// Keeps a channel in the table while the holder lets the lock go (a wait, a
// delivery to its SP app); at its end the channel is forgotten if nothing
// else refers to it, so the holder must not use the reference after.
class ChannelPin {
 public:
  ChannelPin(State& s, Channel& ch) : s_(s), ch_(ch) { ++ch_.pins; }
  ~ChannelPin() {
    --ch_.pins;
    forget_if_unused(s_, ch_);
  }
  ChannelPin(const ChannelPin&) = delete;
  ChannelPin& operator=(const ChannelPin&) = delete;

 private:
  State& s_;
  Channel& ch_;
};

// Whether the SP side can take messages now (link up, not booting).
bool sp_side_up(const State& s) REQUIRES(s.mu);

// Delivers a message sent by the AP side on the channel `process` has
// registered: to the channel's SP app (whose reply, if any, is queued for
// the AP side of this channel), else to the to_sp queue. The app serves the
// channel's requests one at a time in the order they arrive: while it is
// still busy with an earlier one (working without the lock), this waits for
// its turn, uninterruptibly as the app's own work does (lock released
// meanwhile); a restart meanwhile ends the wait, the request dying with the
// boot (0, no reply). Returns 0 or -errno: -EINVAL (payload 0 or above 268
// bytes, name not registered by `process`), -ENOTCONN (SP down), -ENOBUFS
// (the channel's queue full, or the process's bytes queued towards the SP at
// kMaxQueuedBytesPerProcess). Used by the plain and the modified send.
int deliver_from_ap(State& s, Lock& lock, const std::string& name, uint64_t process, const SpMessage& msg)
    REQUIRES(s.mu);

// Drops the messages that have arrived for the AP side of the channel, as its
// registration ends. A reply still on its way (an SP app's delayed reply) is
// not the driver's yet: it stays and arrives at its time.
void drop_arrived_for_ap(Channel& ch);

// Ends the channel's AP-side registration (unregistration, or its process
// gone): the messages that have arrived for it and the messages it queued
// towards the SP are dropped (those an SP-side client will take stay, no
// longer counted against the process), and its blocked waits end
// (-ECANCELED). The channel may be forgotten: the reference is not to be
// used after it.
void end_registration(State& s, Channel& ch) REQUIRES(s.mu);

// Takes the message at the front of the channel's to_ap queue (there must be
// one): the AP side has received it. A reply that asked for it restarts the SP
// now.
SpMessage take_for_ap(State& s, Channel& ch) REQUIRES(s.mu);
// Takes the message at the front of the to_sp queue (there must be one): the
// SP-side client has received it.
SpMessage take_for_sp(State& s, Channel& ch) REQUIRES(s.mu);

// A registration as a wait began in it: a wait that outlives it ends.
struct ApRegistration {
  uint64_t owner = 0;
  uint64_t generation = 0;
};

// Blocks (lock released meanwhile) until a deliverable message waits in the
// chosen queue, the deadline passes (null: none), a signal comes or the link
// goes down, or, given `registration` (the AP side's waits), that
// registration ends. Returns 0 with the message at the queue's front,
// -ETIMEDOUT, -EINTR, -ECONNRESET or -ECANCELED (the registration ended;
// the channel may have been forgotten then: the reference is not to be used
// after).
enum class Direction { ToAp, ToSp };
int wait_for_message(State& s, Lock& lock, Channel& ch, Direction dir, const Clock::time_point* deadline,
                     const ApRegistration* registration = nullptr) REQUIRES(s.mu);

// The deadline of a command's timeout_ms (0: none).
std::optional<Clock::time_point> deadline_after_ms(uint32_t timeout_ms);

}  // namespace emu
