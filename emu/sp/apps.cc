// Attachment of SP apps, the built-in apps of the emulated SP firmware, and
// the SP side of one request.
#include "sp/apps.h"

#include <utility>

#include "kernel/channels.h"
#include "testbed/faults.h"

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
  Channel& ch = channel_of(s, channel);
  ch.sp_app = std::move(app);
  ch.sp_served = static_cast<bool>(ch.sp_app);
  notify_all_waiters();
}

bool detach_app(State& s, const std::string& channel) {
  Channel& ch = channel_of(s, channel);
  const bool had = static_cast<bool>(ch.sp_app);
  ch.sp_app = nullptr;
  ch.sp_served = false;
  notify_all_waiters();
  return had;
}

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

void install_builtin_apps(State& s) {
  for (const BuiltinApp& app : kBuiltinApps) attach_builtin_app(s, app.channel);
}

int run_sp_app(State& s, const std::string& channel, const SpMessage& request) {
  const uint64_t epoch = s.down_epoch;
  SpApp app = channel_of(s, channel).sp_app;  // the app may replace or remove itself
  s.sp.restart_on_reply = false;
  std::optional<SpMessage> reply = app(s, channel, request);
  const bool restart = std::exchange(s.sp.restart_on_reply, false);
  apply_reply_override(s, channel, &reply);
  // A reply made stale by a restart that the app itself caused is dropped.
  if (!reply || s.down_epoch != epoch) return 0;
  const Clock::time_point ready_at = Clock::now() + channel_of(s, channel).reply_delay;
  return queue_for_ap(s, channel, {std::move(*reply), ready_at, restart});
}

}  // namespace emu
