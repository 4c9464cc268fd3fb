// The utility device: every SP event's state, and the SSR setting.
#include <string>

#include "check.h"
#include "driver.h"

namespace vekar_check {
namespace {

constexpr uint32_t kBoundMs = 15000;

struct Event {
  uint32_t id;
  const char* name;
};
constexpr Event kEvents[] = {{0, "pil_called"}, {1, "nvm_ready"}, {2, "kiv_ready"}, {6, "kiv_power_down"},
                             {7, "kiv_power_up"}};

Outcome events(const Options&) {
  std::string seen;
  for (const Event& e : kEvents) {
    const int rc = vekar_is_event_signaled(e.id);
    if (rc < 0) return fail(std::string("the state of ") + e.name + " cannot be read: " + errno_name(rc));
    seen += (seen.empty() ? "" : ", ") + std::string(e.name) + (rc == 1 ? " signalled" : " not signalled");
  }
  return pass(seen);
}

// The utility device has no read of the setting: it is set to what the
// restart checks need (a restart does not crash the device).
Outcome ssr_setting(const Options&) {
  const int rc = vekar_set_ssr_state(false);
  if (rc < 0) return fail("setting the SSR state (restarts do not crash the device) failed with " + errno_name(rc));
  return pass("the driver took the SSR setting (result " + std::to_string(rc) + ")");
}

VEKAR_CHECK("utility", "events",
            "the state of each SP event (pil_called, nvm_ready, kiv_ready, kiv_power_down, kiv_power_up) can be "
            "queried",
            kBoundMs, kNeedsUtils, Destructive::No, events);
VEKAR_CHECK("utility", "ssr-setting",
            "the utility device takes the SSR setting that lets the SP restart without crashing the device", kBoundMs,
            kNeedsUtils, Destructive::Restart, ssr_setting);

}  // namespace
}  // namespace vekar_check
