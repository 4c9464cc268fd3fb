// Attachment of SP apps, the built-in apps of the emulated SP firmware, and
// the SP side of one request.
#include "sp/apps.h"

#include <memory>
#include <utility>

#include "interface/sp_interface.h"

namespace emu {
namespace {

using Handler = std::optional<SpMessage> (*)(State& s, const SpMessage& request);

struct BuiltinApp {
  const char* channel;
  Handler handler;
};

constexpr BuiltinApp kBuiltinApps[] = {
    {kSpKernelChannel, sp_kernel_app},
    {kCryptoappChannel, cryptoapp_app},
    {kSpNvmChannel, sp_nvm_app},
    {kEchoChannel, echo_app},
};

}  // namespace

void attach_app(State& s, const std::string& channel, SpApp app) {
  if (!app) {
    detach_app(s, channel);
    return;
  }
  s.sp->apps[channel] = std::make_shared<const SpApp>(std::move(app));
}

bool detach_app(State& s, const std::string& channel) { return s.sp->apps.erase(channel) != 0; }

bool attach_builtin_app(State& s, const std::string& channel) {
  for (const BuiltinApp& app : kBuiltinApps) {
    if (channel != app.channel) continue;
    attach_app(s, channel, [handler = app.handler](State& st, const std::string&, const SpMessage& request) {
      return handler(st, request);
    });
    return true;
  }
  return false;
}

bool is_builtin_app(const std::string& channel) {
  for (const BuiltinApp& app : kBuiltinApps) {
    if (channel == app.channel) return true;
  }
  return false;
}

void install_builtin_apps(State& s) {
  for (const BuiltinApp& app : kBuiltinApps) attach_builtin_app(s, app.channel);
}

bool sp_app_serves(const State& s, const std::string& channel) { return s.sp->apps.count(channel) != 0; }

namespace {

// How late the reply to this request is sent: the channel's delay of every
// reply and, consumed by every request, that of the next replies.
std::chrono::milliseconds take_reply_delay(State& s, const std::string& channel) REQUIRES(s.mu) {
  std::chrono::milliseconds delay{0};
  if (auto it = s.sp->reply_delays.find(channel); it != s.sp->reply_delays.end()) delay = it->second;
  auto next = s.sp->next_reply_delays.find(channel);
  if (next == s.sp->next_reply_delays.end() || next->second.empty()) return delay;
  auto& [remaining, extra] = next->second.front();
  delay += extra;
  if (--remaining <= 0) next->second.pop_front();
  return delay;
}

}  // namespace

bool run_unlocked(State& s, const std::function<void()>& work) {
  // Another channel's request meanwhile sets and takes its own.
  const bool restart_on_reply = s.sp->restart_on_reply;
  const bool same_boot = run_without_state_lock(s, work);
  s.sp->restart_on_reply = restart_on_reply;
  return same_boot;
}

SpAppReply deliver_to_sp_app(State& s, const std::string& channel, const SpMessage& request) {
  auto it = s.sp->apps.find(channel);
  if (it == s.sp->apps.end()) return {};
  const uint64_t epoch = link_down_count(s);
  // Held for the call: the app may replace or remove itself.
  const std::shared_ptr<const SpApp> app = it->second;
  s.sp->restart_on_reply = false;
  SpAppReply out;
  out.msg = (*app)(s, channel, request);
  out.restart_when_taken = std::exchange(s.sp->restart_on_reply, false);
  if (s.sp->reply_filter != nullptr) s.sp->reply_filter(s, channel, &out.msg);
  const std::chrono::milliseconds delay = take_reply_delay(s, channel);
  // A reply made stale by a restart that the app itself caused is dropped.
  if (!out.msg || link_down_count(s) != epoch) return {};
  out.ready_at = Clock::now() + delay;
  return out;
}

}  // namespace emu
