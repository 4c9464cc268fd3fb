// "vekarctl iar": activation with the caller's 3rd-party apps, the IAR state
// and the type of an image name.
#include <errno.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "command.h"
#include "progress.h"
#include "vekar.h"

namespace {

using vekarctl::put;

// Returns string literals, so callers may keep the pointer. A value outside the four known states
// gives "unknown" rather than an error, and callers print the number beside it.
const char* state_name(int32_t state) {
  switch (state) {
    case IAR_STATE_DISABLED:
      return "disabled";
    case IAR_STATE_INITIALIZED:
      return "initialized";
    case IAR_STATE_ACTIVATED:
      return "activated";
    case IAR_STATE_EOL:
      return "end of life";
    default:
      return "unknown";
  }
}

// iar activate [--app NAME=PATH]...
int activate(const std::vector<std::string>& args) {
  std::vector<std::string> names, paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--app" || i + 1 == args.size()) return vekarctl::kUsageError;
    const std::string& pair = args[++i];
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
      return vekarctl::bad_usage("'%s' is not NAME=PATH", pair.c_str());
    }
    names.push_back(pair.substr(0, eq));
    paths.push_back(pair.substr(eq + 1));
  }
  std::vector<const char*> name_ptrs, path_ptrs;
  for (size_t i = 0; i < names.size(); ++i) {
    name_ptrs.push_back(names[i].c_str());
    path_ptrs.push_back(paths[i].c_str());
  }
  const bool with_apps = !names.empty();
  put("apps", static_cast<uint32_t>(names.size()));
  int rc;
  {
    vekarctl::Progress progress("activating IAR");
    rc = iar_activate_ex(with_apps ? path_ptrs.data() : nullptr, with_apps ? name_ptrs.data() : nullptr,
                         static_cast<uint32_t>(names.size()));
  }
  if (rc > 0) {
    char message[64];
    snprintf(message, sizeof(message), "refused by the SP, status 0x%x", static_cast<unsigned>(rc));
    return vekarctl::refused("iar activate", "iar_activate_ex", rc, message);
  }
  int32_t state = IAR_STATE_DISABLED;
  if (rc == -EINVAL && iar_db_get_iar_state(&state) == 0 && state != IAR_STATE_DISABLED) {
    // From 0 activation starts; from 1 it finishes an interrupted run where
    // the SP's own state says that run ended. Anything else is refused.
    const std::string now = "IAR is " + std::string(state == IAR_STATE_ACTIVATED ? "already " : "") +
                            state_name(state) + " (state " + std::to_string(state) + "); ";
    const std::string rule =
        state == IAR_STATE_INITIALIZED
            ? "an interrupted activation is finished only while the SP's IAR state is 0, 1 or 3 (vekarctl iar status)"
            : "activation starts from state 0 (disabled) and finishes an interrupted one from state 1 (initialized)";
    return vekarctl::fail_meaning("iar activate", "iar_activate_ex", rc, now + rule);
  }
  if (rc < 0) return vekarctl::fail("iar activate", "iar_activate_ex", rc);
  vekarctl::say("IAR activated (%zu 3rd-party app%s)\n", names.size(), names.size() == 1 ? "" : "s");
  return vekarctl::kOk;
}

int state(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int32_t value = 0;
  int rc = iar_db_get_iar_state(&value);
  // Tested before the general failure, so that a missing state file is explained as IAR never
  // having been activated rather than shown as a bare error.
  if (rc == -ENOENT) {
    return vekarctl::fail_meaning("iar state", "iar_db_get_iar_state", rc,
                                  "no IAR state file: IAR was never activated on this side (vekarctl iar activate)");
  }
  if (rc != 0) return vekarctl::fail("iar state", "iar_db_get_iar_state", rc);
  put("state", value);
  put("name", state_name(value));
  // Asked of the library in a separate call and not derived from value, and only a result of
  // exactly 1 counts as activated.
  put("activated", iar_is_iar_state_activated() == 1);
  vekarctl::say("IAR state %d (%s)\n", value, state_name(value));
  return vekarctl::kOk;
}

// Like state_name, it returns literals and answers "unknown" for a type it does not list, so
// image_type can print any number the library gives.
const char* type_name(uint32_t type) {
  switch (type) {
    case IAR_IMAGE_TYPE_FIRMWARE:
      return "firmware";
    case IAR_IMAGE_TYPE_GEX_UEFI_APP:
      return "platform UEFI app";
    case IAR_IMAGE_TYPE_GEX_APP:
      return "platform non-UEFI app";
    case IAR_IMAGE_TYPE_3RD_PARTY_APP:
      return "3rd-party app";
    case IAR_IMAGE_TYPE_3RD_PARTY_UEFI_APP:
      return "3rd-party UEFI app";
    default:
      return "unknown";
  }
}

// iar image-type NAME
int image_type(const std::vector<std::string>& args) {
  if (args.size() != 1) return vekarctl::kUsageError;
  uint32_t type = 0;
  int rc = get_iar_image_type(args[0].c_str(), &type);
  if (rc != 0) return vekarctl::fail("iar image-type " + args[0], "get_iar_image_type", rc);
  uint8_t gex = 0;
  // A second, separate question about the same name. No value is put until both calls have
  // succeeded, so a failure leaves no half-filled result.
  rc = is_non_uefi_gex_app(args[0].c_str(), &gex);
  if (rc != 0) return vekarctl::fail("iar image-type " + args[0], "is_non_uefi_gex_app", rc);
  put("image", args[0]);
  put("type", type);
  put("name", type_name(type));
  put("non_uefi_app", gex != 0);
  vekarctl::say("%s: type %u (%s)\n", args[0].c_str(), type, type_name(type));
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

// state and image-type are marked offline; activate is not, because it carries out the activation
// together with the SP.
std::vector<Command> iar_commands() {
  return {
      {"iar activate", "[--app NAME=PATH]...",
       "activate IAR with the SP, with the 3rd-party app images PATH filed under NAME", "apps (count)",
       activate},
      {"iar state", "", "print this side's IAR state", "state (number); name; activated (bool)", state, true},
      {"iar image-type", "NAME", "print the IAR image type of the image name NAME",
       "image; type (number); name; non_uefi_app (bool)", image_type, true},
  };
}

}  // namespace vekarctl
