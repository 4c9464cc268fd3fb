// The channel, message and SP-app sections of the control API.
#include <errno.h>

#include "emu/control.h"
#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"

namespace emu {

bool is_registered(const std::string& name) {
  State& s = state();
  StateGuard lock(s.mu);
  return channel_registered(s, name);
}

bool is_shareable(const std::string& name) {
  State& s = state();
  StateGuard lock(s.mu);
  return channel_shareable(s, name);
}

size_t channel_table_size() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return channels_in_table(s);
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
  set_reply_delay(s, channel, delay);
}

void delay_next_replies(const std::string& channel, int count, std::chrono::milliseconds delay) {
  State& s = state();
  StateGuard lock(s.mu);
  if (count <= 0 || delay <= std::chrono::milliseconds::zero()) return;
  add_next_reply_delay(s, channel, count, delay);
}

int sp_client_send(const std::string& channel, const std::vector<uint8_t>& request) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  if (request.empty() || request.size() > kMaxSpMessage) return -EINVAL;
  SpMessage msg;
  msg.payload = request;
  return sp_client_post(s, channel, std::move(msg));
}

int sp_client_receive(const std::string& channel, SpMessage* message, std::chrono::milliseconds timeout) {
  State& s = state();
  Lock lock(s.mu);
  settle(s);
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + timeout;
  return sp_client_take(s, lock, channel, deadline ? &*deadline : nullptr, message);
}

size_t pending_for_ap(const std::string& channel) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return queued_for_ap(s, channel);
}

size_t pending_for_sp(const std::string& channel) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return queued_for_sp(s, channel);
}

}  // namespace emu
