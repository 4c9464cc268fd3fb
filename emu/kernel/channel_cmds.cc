// Channel registration commands of the control device, and the SP side of
// every channel: sync with SP restarts, delivery and the channel waits.
#include <errno.h>

#include <algorithm>
#include <iterator>

#include "interface/sp_interface.h"
#include "kernel/channels.h"
#include "kernel/control_cmds.h"
#include "kernel/uapi.h"

namespace emu {
namespace {

std::string name_in(Command& cmd) { return name_of(cmd.as<uapi::name_cmd>().ch_name); }

std::deque<QueuedMessage>& queue_of(Channel& ch, Direction dir) {
  return dir == Direction::ToAp ? ch.to_ap : ch.to_sp;
}

}  // namespace

namespace {

void uncharge(State& s, QueuedMessage& m) REQUIRES(s.mu) {
  if (m.charged_bytes == 0) return;
  auto it = s.kernel->to_sp_bytes_by_process.find(m.charged_to);
  if (it != s.kernel->to_sp_bytes_by_process.end()) {
    it->second -= std::min(it->second, m.charged_bytes);
    if (it->second == 0) s.kernel->to_sp_bytes_by_process.erase(it);
  }
  m.charged_bytes = 0;
}

void drop_to_sp(State& s, Channel& ch) REQUIRES(s.mu) {
  for (QueuedMessage& m : ch.to_sp) uncharge(s, m);
  ch.to_sp.clear();
}

size_t to_sp_bytes_of(const State& s, uint64_t process) REQUIRES(s.mu) {
  auto it = s.kernel->to_sp_bytes_by_process.find(process);
  return it == s.kernel->to_sp_bytes_by_process.end() ? 0 : it->second;
}

bool unused(const Channel& ch) {
  return !ch.ap_registered && !ch.shareable && ch.pins == 0 && ch.to_ap.empty() && ch.to_sp.empty() &&
         ch.to_ap_waiters.waiters.empty() && ch.to_sp_waiters.waiters.empty() && ch.app_turn_waiters.waiters.empty();
}

}  // namespace

Channel& synced(State& s, Channel& ch) {
  if (ch.sp_epoch != s.kernel->down_epoch) {
    ch.to_ap.clear();
    drop_to_sp(s, ch);
    ch.sp_client = false;
    ch.app_turns_taken = 0;
    ch.app_turns_ended = 0;
    ch.sp_epoch = s.kernel->down_epoch;
  }
  return ch;
}

Channel& channel_of(State& s, const std::string& name) {
  auto [it, made] = s.kernel->channels.try_emplace(name);
  if (made) {
    it->second.name = &it->first;
    it->second.sp_epoch = s.kernel->down_epoch;
  }
  return synced(s, it->second);
}

Channel* find_channel(State& s, const std::string& name) {
  auto it = s.kernel->channels.find(name);
  return it == s.kernel->channels.end() ? nullptr : &synced(s, it->second);
}

Channel* registration_of(State& s, const std::string& name, uint64_t process) {
  Channel* ch = find_channel(s, name);
  return ch != nullptr && ch->ap_registered && ch->ap_owner == process ? ch : nullptr;
}

void forget_if_unused(State& s, Channel& ch) {
  if (!unused(ch) || ch.name == nullptr) return;
  auto it = s.kernel->channels.find(*ch.name);
  if (it != s.kernel->channels.end() && &it->second == &ch) s.kernel->channels.erase(it);
}

void sweep_channels(State& s) {
  for (auto it = s.kernel->channels.begin(); it != s.kernel->channels.end();) {
    synced(s, it->second);
    it = unused(it->second) ? s.kernel->channels.erase(it) : std::next(it);
  }
}

bool sp_side_up(const State& s) { return s.kernel->link_up && !sp_booting(s); }

std::optional<Clock::time_point> deadline_after_ms(uint32_t timeout_ms) {
  if (timeout_ms == 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

namespace {

// Queues the message for the AP side of a channel already looked up (synced).
int post_to(Channel& ch, SpMessage msg, Clock::time_point ready_at, bool restart_when_taken) {
  if (ch.to_ap.size() >= kMaxQueuedMessages) return -ENOBUFS;
  // Messages arrive in the order they were sent: none before one sent earlier
  // (a delayed reply holds back the replies behind it).
  if (!ch.to_ap.empty() && ready_at < ch.to_ap.back().ready_at) ready_at = ch.to_ap.back().ready_at;
  ch.to_ap.push_back({std::move(msg), ready_at, restart_when_taken});
  wake_all(ch.to_ap_waiters);
  return 0;
}

}  // namespace

int post_for_ap(State& s, const std::string& name, SpMessage msg, Clock::time_point ready_at,
                bool restart_when_taken) {
  return post_to(channel_of(s, name), std::move(msg), ready_at, restart_when_taken);
}

namespace {

// Waits (lock released meanwhile) until the channel's SP app has ended the
// turns before `turn`; false when the boot ended meanwhile: the request dies
// with it, as one the app was serving would.
bool wait_for_app_turn(State& s, Lock& lock, Channel& ch, uint64_t turn) REQUIRES(s.mu) {
  const uint64_t epoch = s.kernel->down_epoch;
  for (;;) {
    synced(s, ch);
    if (s.kernel->down_epoch != epoch) return false;
    if (ch.app_turns_ended == turn) return true;
    wait_uninterruptibly(lock, {&ch.app_turn_waiters});
  }
}

// Hands the request to the channel's SP app in its turn: an app serves one
// request at a time, so while it works on an earlier one without the state
// lock, this one waits, and the replies keep the order of the requests.
int deliver_in_turn(State& s, Lock& lock, const std::string& name, Channel& ch, const SpMessage& msg)
    REQUIRES(s.mu) {
  const ChannelPin pin(s, ch);
  const uint64_t epoch = s.kernel->down_epoch;
  const uint64_t generation = ch.ap_generation;
  const uint64_t turn = ch.app_turns_taken++;
  if (ch.app_turns_ended != turn && !wait_for_app_turn(s, lock, ch, turn)) return 0;
  SpAppReply reply = deliver_to_sp_app(s, name, msg);
  synced(s, ch);
  const int rc = reply.msg ? post_to(ch, std::move(*reply.msg), reply.ready_at, reply.restart_when_taken) : 0;
  if (s.kernel->down_epoch == epoch) {
    ++ch.app_turns_ended;
    wake_all(ch.app_turn_waiters);
  }
  // An app may do its work without the state lock: a registration that
  // ended meanwhile takes the reply that has arrived, as it would have had
  // it ended after the reply.
  if (!ch.ap_registered || ch.ap_generation != generation) drop_arrived_for_ap(ch);
  return rc;
}

}  // namespace

int deliver_from_ap(State& s, Lock& lock, const std::string& name, uint64_t process, const SpMessage& msg) {
  if (msg.payload.empty() || msg.payload.size() > uapi::kMaxMessage) return -EINVAL;
  Channel* ch = registration_of(s, name, process);
  if (ch == nullptr) return -EINVAL;
  if (!sp_side_up(s)) return -ENOTCONN;
  if (sp_app_serves(s, name)) return deliver_in_turn(s, lock, name, *ch, msg);
  if (ch->to_sp.size() >= kMaxQueuedMessages) return -ENOBUFS;
  const size_t size = msg.payload.size();
  if (to_sp_bytes_of(s, process) + size > kMaxQueuedBytesPerProcess) return -ENOBUFS;
  ch->to_sp.push_back({msg, Clock::now(), false, process, size});
  s.kernel->to_sp_bytes_by_process[process] += size;
  wake_all(ch->to_sp_waiters);
  return 0;
}

void drop_arrived_for_ap(Channel& ch) {
  const Clock::time_point now = Clock::now();
  std::erase_if(ch.to_ap, [now](const QueuedMessage& m) { return m.ready_at <= now; });
}

void end_registration(State& s, Channel& ch) {
  drop_arrived_for_ap(ch);
  if (ch.sp_client) {
    for (QueuedMessage& m : ch.to_sp) uncharge(s, m);  // the SP side's now
  } else {
    drop_to_sp(s, ch);
  }
  ch.ap_registered = false;
  ch.ap_owner = 0;
  wake_all(ch.to_ap_waiters);
  forget_if_unused(s, ch);
}

SpMessage take_for_ap(State& s, Channel& ch) {
  synced(s, ch);
  QueuedMessage front = std::move(ch.to_ap.front());
  ch.to_ap.pop_front();
  // A real SP goes down some time after it acknowledged a reset, not in the
  // same instant: a process's notification thread that started just before
  // the request has entered its link-state wait by then.
  if (front.restart_when_taken) schedule_restart(s, kSpGoingDownAfterReset);
  return std::move(front.msg);
}

SpMessage take_for_sp(State& s, Channel& ch) {
  synced(s, ch);
  uncharge(s, ch.to_sp.front());
  SpMessage msg = std::move(ch.to_sp.front().msg);
  ch.to_sp.pop_front();
  return msg;
}

int wait_for_message(State& s, Lock& lock, Channel& ch, Direction dir, const Clock::time_point* deadline,
                     const ApRegistration* registration) {
  const ChannelPin pin(s, ch);
  const uint64_t epoch = s.kernel->down_epoch;
  for (;;) {
    // Checked again at every wake-up: a wait belongs to the registration it
    // began in, and ends with it, whatever came after it on the name.
    if (registration != nullptr && (!ch.ap_registered || ch.ap_owner != registration->owner ||
                                    ch.ap_generation != registration->generation)) {
      return -ECANCELED;
    }
    if (s.kernel->down_epoch != epoch) return -ECONNRESET;
    synced(s, ch);
    auto& queue = queue_of(ch, dir);
    const Clock::time_point now = Clock::now();
    const Clock::time_point* until = deadline;
    Clock::time_point ready_at;
    if (!queue.empty()) {
      if (queue.front().ready_at <= now) return 0;
      ready_at = queue.front().ready_at;
      if (until == nullptr || ready_at < *until) until = &ready_at;
    }
    int rc = wait_on(lock, {dir == Direction::ToAp ? &ch.to_ap_waiters : &ch.to_sp_waiters}, until);
    if (rc == -EINTR) return rc;
    if (rc == -ETIMEDOUT && until == deadline) return rc;
  }
}

int cmd_create_shareable(State& s, Lock&, Command& cmd) {
  Channel& ch = channel_of(s, name_in(cmd));
  if (ch.shareable) return -EALREADY;
  ch.shareable = true;
  return 0;
}

int cmd_register(State& s, Lock&, Command& cmd) {
  std::string name = name_in(cmd);
  if (name.empty()) return -EINVAL;
  if (s.kernel->hooks.busy_registration != nullptr && s.kernel->hooks.busy_registration(s, name)) return -EBUSY;
  Channel& ch = channel_of(s, name);
  if (ch.ap_registered) return -EBUSY;
  ch.ap_registered = true;
  ch.ap_owner = cmd.caller->process;
  ++ch.ap_generation;
  return 0;
}

// Only the process that holds the registration may end it: to any other the
// name is one it has not registered.
int cmd_unregister(State& s, Lock&, Command& cmd) {
  Channel* ch = registration_of(s, name_in(cmd), cmd.caller->process);
  if (ch == nullptr) return -EINVAL;
  end_registration(s, *ch);
  return 0;
}

int cmd_is_server_connected(State& s, Lock&, Command& cmd) {
  return sp_app_serves(s, name_in(cmd)) && sp_side_up(s) ? 1 : 0;
}

}  // namespace emu
