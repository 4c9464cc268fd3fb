// The channel, message and SP-app sections of the control API.
#include <errno.h>

#include "kernel/kernel_state.h"
#include "sp/sp_state.h"

#include "emu/control.h"
#include "kernel/channels.h"
#include "sp/apps.h"
#include "sp/boot.h"

namespace emu {

bool is_registered(const std::string& name) {
  State& s = state();
  StateGuard lock(s.mu);
  auto it = s.kernel->channels.find(name);
  return it != s.kernel->channels.end() && it->second.ap_registered;
}

bool is_shareable(const std::string& name) {
  State& s = state();
  StateGuard lock(s.mu);
  auto it = s.kernel->channels.find(name);
  return it != s.kernel->channels.end() && it->second.shareable;
}

size_t channel_table_size() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return s.kernel->channels.size();
}

void attach_sp_app(const std::string& channel, SpAppFunction app) {
  State& s = state();
  StateGuard lock(s.mu);
  if (!app) {
    detach_app(s, channel);
    return;
  }
  attach_app(s, channel,
             [fn = std::move(app)](State&, const std::string&, const SpMessage& request) { return fn(request); });
}

void attach_echo_app(const std::string& channel) {
  State& s = state();
  StateGuard lock(s.mu);
  attach_app(s, channel,
             [](State& st, const std::string&, const SpMessage& request) REQUIRES(st.mu) {
               return echo_app(st, request);
             });
}

bool remove_sp_app(const std::string& channel) {
  State& s = state();
  StateGuard lock(s.mu);
  return detach_app(s, channel);
}

bool restore_builtin_app(const std::string& channel) {
  State& s = state();
  StateGuard lock(s.mu);
  return attach_builtin_app(s, channel);
}

bool has_sp_app(const std::string& channel) {
  State& s = state();
  StateGuard lock(s.mu);
  return sp_app_serves(s, channel);
}

void delay_sp_reply(const std::string& channel, std::chrono::milliseconds delay) {
  State& s = state();
  StateGuard lock(s.mu);
  s.sp->reply_delays[channel] = delay < std::chrono::milliseconds::zero() ? std::chrono::milliseconds(0) : delay;
}

void delay_next_replies(const std::string& channel, int count, std::chrono::milliseconds delay) {
  State& s = state();
  StateGuard lock(s.mu);
  if (count <= 0 || delay <= std::chrono::milliseconds::zero()) return;
  s.sp->next_reply_delays[channel].emplace_back(count, delay);
}

int sp_client_send(const std::string& channel, const std::vector<uint8_t>& request) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  if (request.empty() || request.size() > kMaxSpMessage) return -EINVAL;
  if (!sp_side_up(s)) return -ENOTCONN;
  SpMessage msg;
  msg.payload = request;
  channel_of(s, channel).sp_client = true;
  return post_for_ap(s, channel, std::move(msg), Clock::now());
}

int sp_client_receive(const std::string& channel, SpMessage* message, std::chrono::milliseconds timeout) {
  State& s = state();
  Lock lock(s.mu);
  settle(s);
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + timeout;
  Channel& ch = channel_of(s, channel);
  ch.sp_client = true;
  int rc = wait_for_message(s, lock, ch, Direction::ToSp, deadline ? &*deadline : nullptr);
  if (rc != 0) return rc;
  SpMessage msg = take_for_sp(s, ch);
  forget_if_unused(s, ch);
  const int size = static_cast<int>(msg.payload.size());
  if (message != nullptr) *message = std::move(msg);
  return size;
}

size_t pending_for_ap(const std::string& channel) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  const Channel* ch = find_channel(s, channel);
  return ch == nullptr ? 0 : ch->to_ap.size();
}

size_t pending_for_sp(const std::string& channel) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  const Channel* ch = find_channel(s, channel);
  return ch == nullptr ? 0 : ch->to_sp.size();
}

}  // namespace emu
