// SP restarts through the control device (only with --allow-restart): a
// registered restart callback runs once and the link comes back; and a
// restart asked for right after the registration that starts the
// notification thread still reaches that registration's callback, once.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "check.h"
#include "driver.h"

namespace vekar_check {
namespace {

using Clock = std::chrono::steady_clock;

// The link-down is seen within 30 s of the request, as for the SP reset;
// then the PIL-called event and the link up within about 5 s.
constexpr uint32_t kBoundMs = 60000;
constexpr auto kNotifyBound = std::chrono::seconds(30);
// How long after the link is up again a second call would have to come.
constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr int kAtRegistrationRounds = 3;

std::atomic<int> g_calls{0};
void on_restart() { g_calls.fetch_add(1); }

long ms_between(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// One restart with a fresh client on `name` registered just before (after
// `pause`); "" when its callback ran exactly once and the link came back.
std::string restart_round(const std::string& name, std::chrono::milliseconds pause, std::string* timing) {
  g_calls.store(0);
  Client client(name, on_restart);
  if (!client.ok()) return no_client(name) + " with a restart callback";
  if (pause.count() > 0) usleep(static_cast<useconds_t>(pause.count()) * 1000);
  const auto asked = Clock::now();
  if (int rc = vekar_restart_sp_subsystem(); rc < 0) return "the restart command failed with " + errno_name(rc);
  while (g_calls.load() == 0 && Clock::now() - asked < kNotifyBound) usleep(1000);
  const auto notified = Clock::now();
  if (g_calls.load() == 0) return "the restart callback was not called within 30 s of the restart";
  if (!vekar_wait_for_sp_link_up()) return "the SP link did not come up again after the restart";
  const auto up = Clock::now();
  usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(kSettle).count()));
  const int calls = g_calls.load();
  if (calls != 1) return "the restart callback was called " + std::to_string(calls) + " times for one restart";
  if (int rc = client.release(); rc != 0) return "releasing " + name + " after the restart failed with " + errno_name(rc);
  *timing = "callback after " + std::to_string(ms_between(asked, notified)) + " ms, link up after " +
            std::to_string(ms_between(asked, up)) + " ms";
  return "";
}

Outcome restart_notified(const Options&) {
  std::string timing;
  if (std::string p = restart_round(test_channel_name("ssr"), std::chrono::milliseconds(200), &timing); !p.empty()) {
    return fail(p);
  }
  return pass(timing);
}

Outcome restart_at_registration(const Options&) {
  std::string timing;
  for (int round = 1; round <= kAtRegistrationRounds; ++round) {
    const std::string p = restart_round(test_channel_name("ssr0"), std::chrono::milliseconds(0), &timing);
    if (!p.empty()) return fail("restart " + std::to_string(round) + ": " + p);
  }
  return pass(std::to_string(kAtRegistrationRounds) + " restarts each notified once; the last: " + timing);
}

constexpr uint32_t kNeeds = kNeedsNodes | kNeedsUtils | kNeedsLink;

VEKAR_CHECK("restart", "notified",
            "a restart through the control device calls a registered restart callback once, and the link is up "
            "again (PIL called, then the link within about 5 s)",
            kBoundMs, kNeeds, Destructive::Restart, restart_notified);
VEKAR_CHECK("restart", "at-registration",
            "a restart asked for right after the registration that starts the notification thread reaches that "
            "registration's callback exactly once",
            kBoundMs * kAtRegistrationRounds, kNeeds, Destructive::Restart, restart_at_registration);

}  // namespace
}  // namespace vekar_check
