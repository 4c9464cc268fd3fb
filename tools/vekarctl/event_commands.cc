// SP events, the SSR setting and the wait for the SP link.
#include <stdio.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "progress.h"
#include "vekar.h"

namespace {

using vekarctl::put;

// The events with names, and the library's own routines for three of them.
struct NamedEvent {
  const char* name;
  uint32_t id;
  // Takes no event ID, as the routine itself stands for the event. Null means there is no such
  // routine, and event_wait falls back to the general call with the ID.
  int (*wait)(uint32_t timeout);
  // Kept beside the pointer so that a failure report can name the routine that was really called.
  const char* wait_name;
  int (*signal)();
  const char* signal_name;
};

// The IDs must stay distinct, because event_arg also looks entries up by number. The last two rows
// have a name but no routines of their own.
constexpr NamedEvent kEvents[] = {
    {"pil-called", 0, vekar_wait_for_pil_called, "vekar_wait_for_pil_called", vekar_signal_pil_called,
     "vekar_signal_pil_called"},
    {"nvm-ready", 1, vekar_wait_for_nvm_ready, "vekar_wait_for_nvm_ready", vekar_signal_nvm_ready,
     "vekar_signal_nvm_ready"},
    {"kiv-ready", 2, vekar_wait_for_kiv_ready, "vekar_wait_for_kiv_ready", vekar_signal_kiv_ready,
     "vekar_signal_kiv_ready"},
    {"kiv-power-down", 6, nullptr, nullptr, nullptr, nullptr},
    {"kiv-power-up", 7, nullptr, nullptr, nullptr, nullptr},
};

// ID: a number or one of the names above.
bool event_arg(const std::string& text, uint32_t* id, const NamedEvent** named) {
  *named = nullptr;
  // Names are tried before numbers, so "nvm-ready" gives ID 1 without reaching the number parser,
  // which would report it as a usage error.
  for (const NamedEvent& e : kEvents) {
    if (text == e.name) {
      *named = &e;
      *id = e.id;
      return true;
    }
  }
  if (!vekarctl::u32_arg(text, id)) return false;
  // A number that belongs to a named event gets that entry too, so "1", "0x1" and "nvm-ready" all
  // lead to the same routines. With 5 no row matches, named stays null and the general calls are
  // used.
  for (const NamedEvent& e : kEvents) {
    if (e.id == *id) *named = &e;
  }
  return true;
}

// Puts an empty name for an event without one, so the key is present in either case.
void put_event(uint32_t id, const NamedEvent* named) {
  put("event", id);
  put("name", named != nullptr ? named->name : "");
}

// event wait ID [TIMEOUT]
int event_wait(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return vekarctl::kUsageError;
  uint32_t id = 0;
  // Passed on as it stands when TIMEOUT is not given; the named and the general wait routines
  // receive the same value.
  uint32_t timeout = 0;
  const NamedEvent* named = nullptr;
  if (!event_arg(args[0], &id, &named)) return vekarctl::kUsageError;
  if (args.size() == 2 && !vekarctl::u32_arg(args[1], &timeout)) return vekarctl::kUsageError;
  put_event(id, named);
  int rc;
  // Follows the choice made below, so that the failure report names the call that was made.
  const char* routine = "vekar_wait_for_event";
  {
    vekarctl::Progress progress("waiting for event " + args[0]);
    // Both tests are needed: named is null for an unlisted number, and wait is null for
    // kiv-power-down and kiv-power-up.
    if (named != nullptr && named->wait != nullptr) {
      rc = named->wait(timeout);
      routine = named->wait_name;
    } else {
      rc = vekar_wait_for_event(id, timeout);
    }
  }
  if (rc < 0) return vekarctl::fail("event wait " + args[0], routine, rc);
  put("signalled", true);
  vekarctl::say("event %u signalled\n", id);
  return vekarctl::kOk;
}

// Chooses between the event's own routine and the general one as event_wait does, but by the
// signal pointer, and without a time-out or a progress display.
int event_signal(const std::vector<std::string>& args) {
  if (args.size() != 1) return vekarctl::kUsageError;
  uint32_t id = 0;
  const NamedEvent* named = nullptr;
  if (!event_arg(args[0], &id, &named)) return vekarctl::kUsageError;
  put_event(id, named);
  int rc;
  const char* routine = "vekar_signal_event";
  if (named != nullptr && named->signal != nullptr) {
    rc = named->signal();
    routine = named->signal_name;
  } else {
    rc = vekar_signal_event(id);
  }
  if (rc < 0) return vekarctl::fail("event signal " + args[0], routine, rc);
  put("signalled", true);
  vekarctl::say("event %u signalled\n", id);
  return vekarctl::kOk;
}

// There are no routines per event for a query, so named serves only to show the name, and the
// general call is used for every ID.
int event_query(const std::vector<std::string>& args) {
  if (args.size() != 1) return vekarctl::kUsageError;
  uint32_t id = 0;
  const NamedEvent* named = nullptr;
  if (!event_arg(args[0], &id, &named)) return vekarctl::kUsageError;
  put_event(id, named);
  const int rc = vekar_is_event_signaled(id);
  if (rc < 0) return vekarctl::fail("event query " + args[0], "vekar_is_event_signaled", rc);
  // rc has three outcomes: a negative value was reported above as a failure, 0 means not
  // signalled, and anything greater means signalled. Both answers end in kOk.
  put("signalled", rc > 0);
  vekarctl::say("event %u is %s\n", id, rc > 0 ? "signalled" : "not signalled");
  return vekarctl::kOk;
}

int ssr_state(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return vekarctl::kUsageError;
  // The argument and the library call look at the setting from opposite ends: "on" asks for a
  // device crash on an SP restart, which means disabling SSR, so "on" becomes true here.
  const bool disable = args[0] == "on";
  int rc = vekar_set_ssr_state(disable);
  if (rc < 0) return vekarctl::fail("ssr-state", "vekar_set_ssr_state", rc);
  put("crash_on_restart", disable);
  vekarctl::say("device crash on SP restart %s\n", disable ? "on" : "off");
  return vekarctl::kOk;
}

int wait_link_up(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  bool up;
  {
    vekarctl::Progress progress("waiting for the SP link");
    up = vekar_wait_for_sp_link_up();
  }
  // Put before the test, so the value is recorded as false when the link did not come up.
  put("up", up);
  // The library answers with a bool and gives no error code, hence the 0 in the place of one.
  if (!up) return vekarctl::refused("wait-link-up", "vekar_wait_for_sp_link_up", 0, "SP link did not come up");
  vekarctl::say("SP link is up\n");
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

std::vector<Command> event_commands() {
  return {
      {"event wait", "ID [TIMEOUT]",
       "wait for SP event ID (a number, or pil-called, nvm-ready, kiv-ready, kiv-power-down, kiv-power-up; "
       "TIMEOUT in seconds, default 0)",
       "event (number); name; signalled (bool)", event_wait},
      {"event signal", "ID", "signal SP event ID", "event (number); name; signalled (bool)",
       event_signal},
      {"event query", "ID", "tell whether SP event ID is signalled", "event (number); name; signalled (bool)",
       event_query},
      {"ssr-state", "on|off", "set whether an SP restart crashes the device (on: disable SSR)",
       "crash_on_restart (bool)", ssr_state},
      {"wait-link-up", "", "wait for the PIL-called event and then up to about 5 s for the SP link",
       "up (bool)", wait_link_up},
  };
}

}  // namespace vekarctl
