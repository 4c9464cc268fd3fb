// Link state, restart, SSR, and the restart notification of a channel.
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "progress.h"
#include "registration.h"
#include "vekar.h"

namespace {

using vekarctl::put;

int link(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  // The call gives only up or down, with no error, so a link that is down still exits with status
  // 0.
  bool up = vekar_is_sp_subsystem_link_up();
  put("up", up);
  vekarctl::say("SP link is %s\n", up ? "up" : "down");
  return vekarctl::kOk;
}

int restart_sp(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int rc = vekar_restart_sp_subsystem();
  if (rc < 0) return vekarctl::fail("restart-sp", "vekar_restart_sp_subsystem", rc);
  vekarctl::say("SP restart requested (not waited for: vekarctl wait-link-up waits until the SP is up again)\n");
  return vekarctl::kOk;
}

int enable_ssr(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int rc = vekar_enable_ssr();
  if (rc < 0) return vekarctl::fail("enable-ssr", "vekar_enable_ssr", rc);
  vekarctl::say("SSR enabled\n");
  return vekarctl::kOk;
}

// The restart callback of watch-restart, called on the library's
// notification thread.
std::mutex g_notify_lock;
std::condition_variable g_notified_cv;
// Guarded by g_notify_lock and not cleared again, so it serves one wait per process.
bool g_notified = false;

void on_restart() {
  // The flag changes under the lock, so the waiting thread cannot test it, find it false and then
  // miss the wakeup before it sleeps.
  std::lock_guard<std::mutex> guard(g_notify_lock);
  g_notified = true;
  g_notified_cv.notify_all();
}

// watch-restart CHANNEL [--timeout MS]
int watch_restart(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // Stays 0 without --timeout, which below means waiting with no deadline.
  uint32_t timeout_ms = 0;
  if (!vekarctl::take_u32_option(&args, "--timeout", &timeout_ms)) return vekarctl::kUsageError;
  if (args.size() != 1 || !vekarctl::channel_arg(args[0])) return vekarctl::kUsageError;
  vekar_client* client = vekarctl::register_client("watch-restart", args[0], on_restart);
  if (client == nullptr) return vekarctl::kFailed;
  put("channel", args[0]);
  bool notified;
  {
    vekarctl::Progress progress("waiting for an SP restart");
    std::unique_lock<std::mutex> guard(g_notify_lock);
    // The predicate makes an early notification count: if on_restart ran between registration and
    // this wait, the wait returns at once. It also ignores spurious wakeups.
    if (timeout_ms == 0) {
      g_notified_cv.wait(guard, [] { return g_notified; });
    } else {
      g_notified_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms), [] { return g_notified; });
    }
    // Copied while the lock is held, so the result can be used after the scope ends.
    notified = g_notified;
  }
  // The scope above has released g_notify_lock by now, so a callback arriving during
  // unregistration is not blocked by this thread.
  vekar_unregister_client(client);
  put("notified", notified);
  // Reached only with a timeout, since the wait without one ends only when the flag is set.
  if (!notified) {
    return vekarctl::refused("watch-restart", "", 0,
                             "no SP restart notified within " + std::to_string(timeout_ms) + " ms");
  }
  vekarctl::say("SP restart notified on %s\n", args[0].c_str());
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

std::vector<Command> link_commands() {
  return {
      {"link", "", "print whether the SP link is up", "up (bool)", link},
      {"restart-sp", "",
       "ask for a restart of the SP subsystem and return without waiting for it (wait-link-up waits)", "",
       restart_sp},
      {"enable-ssr", "", "enable SP subsystem restart", "", enable_ssr},
      {"watch-restart", "CHANNEL [--timeout MS]",
       "register a client on CHANNEL with a restart callback and wait for its notification of an SP "
       "restart (without MS: until it comes)",
       "channel; notified (bool)", watch_restart},
  };
}

}  // namespace vekarctl
