// SP events, the SSR setting and the wait for the SP link.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "command.h"
#include "vekar.h"

namespace {

// Parses an unsigned 32-bit number (decimal or 0x hex).
bool parse_u32(const std::string& text, uint32_t* out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int event(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return vekarctl::kUsageError;
  const std::string& op = args[0];
  uint32_t id = 0;
  uint32_t timeout = 0;
  if (!parse_u32(args[1], &id)) return vekarctl::kUsageError;
  if (args.size() == 3 && (op != "wait" || !parse_u32(args[2], &timeout))) return vekarctl::kUsageError;
  if (op == "wait") {
    int rc = vekar_wait_for_event(id, timeout);
    if (rc < 0) return vekarctl::fail("event wait", rc);
    printf("event %u signalled\n", id);
    return 0;
  }
  if (op == "signal") {
    int rc = vekar_signal_event(id);
    if (rc < 0) return vekarctl::fail("event signal", rc);
    printf("event %u signalled\n", id);
    return 0;
  }
  if (op == "query") {
    int rc = vekar_is_event_signaled(id);
    if (rc < 0) return vekarctl::fail("event query", rc);
    printf("event %u is %s\n", id, rc > 0 ? "signalled" : "not signalled");
    return 0;
  }
  return vekarctl::kUsageError;
}

int ssr_state(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return vekarctl::kUsageError;
  const bool disable = args[0] == "on";
  int rc = vekar_set_ssr_state(disable);
  if (rc < 0) return vekarctl::fail("ssr-state", rc);
  printf("device crash on SP restart %s\n", disable ? "on" : "off");
  return 0;
}

int wait_link_up(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  if (!vekar_wait_for_sp_link_up()) {
    fprintf(stderr, "vekarctl: wait-link-up: SP link did not come up\n");
    return 1;
  }
  printf("SP link is up\n");
  return 0;
}

}  // namespace

VEKARCTL_COMMAND("event", "wait|signal|query ID [TIMEOUT]",
                 "wait for (TIMEOUT in seconds, default 0), signal or query SP event ID", event);
VEKARCTL_COMMAND("ssr-state", "on|off", "set whether an SP restart crashes the device (on: disable SSR)",
                 ssr_state);
VEKARCTL_COMMAND("wait-link-up", "", "wait for the PIL-called event and the SP link", wait_link_up);
