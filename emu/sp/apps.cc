// Attachment of SP apps and the built-in apps of the emulated SP firmware.
#include "sp/apps.h"

#include "kernel/channels.h"

namespace emu {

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

SpApp echo_app() {
  return [](State&, const std::string&, const SpMessage& request) -> std::optional<SpMessage> {
    SpMessage reply;
    reply.payload = request.payload;
    return reply;
  };
}

void install_builtin_apps(State& s) { attach_app(s, kEchoChannel, echo_app()); }

}  // namespace emu
