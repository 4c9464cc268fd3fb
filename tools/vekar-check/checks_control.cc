// The control device's own answers: the link state, a registration and its
// release, a second registration of a name, unknown command codes, and the
// server-connected query.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "check.h"
#include "driver.h"
#include "records.h"

namespace vekar_check {
namespace {

// Tries the control device with five checks that reach it through the driver wrappers and report
// the first wrong answer as the reason of a failure. Those that take a channel name call for its
// release before they give the verdict, so that a refusal found on the way does not leave the name
// registered. The server-connected check goes through a helper that registers a name, asks and
// releases it. The registrations at the end hand the functions to the list of checks at load time.
constexpr uint32_t kBoundMs = 15000;

Outcome link_state(const Options&) {
  int state = 0;
  const int rc = driver_link_state(&state);
  if (rc < 0) return fail("the link-state command failed with " + errno_name(rc));
  // A negative rc is the command failing, a negative state is the command succeeding with a bad
  // answer; any state above 0 counts as up.
  if (state < 0) return fail("the link-state command answered the state " + std::to_string(state));
  if (state == 0) return fail("the SP link is down (state 0)");
  return pass("the link is up (state " + std::to_string(state) + ")");
}

Outcome registration(const Options&) {
  const std::string name = test_channel_name("reg");
  // Twice: the release must free the name for the next registration.
  for (int round = 1; round <= 2; ++round) {
    const int rc = driver_register(name);
    // A positive result is a failure too, but no errno, so it is printed as the bare number.
    if (rc != 0) {
      return fail((round == 1 ? "registering " : "registering again after the release of ") + name +
                  " failed with " + (rc < 0 ? errno_name(rc) : std::to_string(rc)));
    }
    const int un = driver_unregister(name);
    if (un != 0) return fail("releasing " + name + " failed with " + (un < 0 ? errno_name(un) : std::to_string(un)));
  }
  return pass("registered, released and registered again: " + name);
}

Outcome second_registration(const Options&) {
  const std::string name = test_channel_name("busy");
  const int first = driver_register(name);
  if (first != 0) return fail("the first registration of " + name + " failed with " + errno_name(first));
  const int second = driver_register(name);
  // Released before the second result is judged, so that the returns below leave nothing
  // registered.
  int released = driver_unregister(name);
  if (second == 0) released = driver_unregister(name);  // both were taken
  // Tested before the comparison with EBUSY, which 0 would fail as well, so that an accepted
  // registration gets its own message.
  if (second == 0) return fail("a second registration of " + name + " was accepted");
  if (second != -EBUSY) return fail("a second registration of " + name + " was refused with " + errno_name(second) + ", not EBUSY");
  if (released != 0) return fail("releasing " + name + " failed with " + errno_name(released));
  return pass("the second registration was refused with EBUSY");
}

Outcome unknown_codes(const Options&) {
  std::string seen;
  for (uint32_t code : {kUnknownBelow, kUnknownAbove}) {
    link_state_cmd rec;
    memset(&rec, 0, sizeof(rec));
    const int rc = vekar_ioctl(code, &rec);
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", code);
    // Any negative result counts as a refusal; which errno it was is reported, not judged.
    if (rc >= 0) return fail(std::string("the unknown command ") + hex + " was accepted (result " + std::to_string(rc) + ")");
    seen += (seen.empty() ? "" : ", ") + std::string(hex) + " " + errno_name(rc);
  }
  return pass("refused: " + seen);
}

// The query's answer for a name this process has registered.
int query(const std::string& name, std::string* why) {
  // On failure the result is -1 with the reason in *why; otherwise it is the driver's answer, 0
  // for no and positive for yes.
  const int rc = driver_register(name);
  if (rc != 0) {
    *why = "registering " + name + " failed with " + errno_name(rc);
    return -1;
  }
  const int answer = driver_is_server_connected(name);
  // The name is given back before the answer is looked at, on the good and the bad path alike; the
  // result of the release does not change the answer.
  driver_unregister(name);
  if (answer < 0) *why = "the server-connected query on " + name + " failed with " + errno_name(answer);
  return answer < 0 ? -1 : answer;
}

Outcome server_connected(const Options&) {
  std::string why;
  const int kernel = query("sp_kernel", &why);
  if (kernel < 0) return fail(why);
  if (kernel == 0) return fail("the server-connected query on sp_kernel answered no");
  // The counterpart to sp_kernel: a query that said yes to every name would pass the first half
  // and fail here.
  const std::string idle = test_channel_name("idle");
  const int none = query(idle, &why);
  if (none < 0) return fail(why);
  if (none != 0) return fail("the server-connected query on " + idle + ", which no SP app serves, answered yes");
  return pass("sp_kernel: connected; " + idle + ": not connected");
}

// The link is not named as a need: with kNeedsLink a link that is down would make this check SKIP
// instead of FAIL with state 0.
VEKAR_CHECK("control", "link-state", "the link-state command answers at once, and the SP link is up", kBoundMs,
            kNeedsNodes, Destructive::No, link_state);
VEKAR_CHECK("control", "registration",
            "a channel registers by name and its release is accepted, after which the name registers again",
            kBoundMs, kNeedsNodes, Destructive::No, registration);
VEKAR_CHECK("control", "second-registration",
            "a second registration of a name that is registered is refused with EBUSY", kBoundMs, kNeedsNodes,
            Destructive::No, second_registration);
VEKAR_CHECK("control", "unknown-commands", "command codes the driver does not have are refused", kBoundMs,
            kNeedsNodes, Destructive::No, unknown_codes);
// Needs the link as well, so that a link that is down shows as a skip here and not as a wrong
// answer.
VEKAR_CHECK("control", "server-connected",
            "the server-connected query says yes for the SP kernel's channel and no for a channel no SP app serves",
            kBoundMs, kNeedsNodes | kNeedsLink, Destructive::No, server_connected);

}  // namespace
}  // namespace vekar_check
