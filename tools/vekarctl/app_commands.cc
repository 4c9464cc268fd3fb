// App loading and the loaded-app properties.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "image_file.h"
#include "registration.h"
#include "vekar.h"

namespace {

using vekarctl::put;

// load-app CHANNEL FILE [--from-memory]
int load_app(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  const bool from_memory = vekarctl::take_flag(&args, "--from-memory");
  if (args.size() != 2 || !vekarctl::channel_arg(args[0])) return vekarctl::kUsageError;
  const std::string what = "load-app " + args[0];
  put("channel", args[0]);
  put("file", args[1]);
  int rc;
  const char* routine = "vekar_load_app";
  if (from_memory) {
    std::vector<uint8_t> image;
    // One byte more than the largest image, so that the library sees an
    // oversized image as such.
    rc = vekarctl::read_image_file(args[1], VEKAR_MAX_APP_IMAGE_SIZE + 1, &image);
    if (rc != 0) return vekarctl::fail(what, "read", rc);
    routine = "vekar_load_app_from_buffer";
    rc = vekar_load_app_from_buffer(args[0].c_str(), vekarctl::image_name_of(args[1]).c_str(), image.data(),
                                    image.size());
  } else {
    rc = vekar_load_app(args[0].c_str(), args[1].c_str());
  }
  if (rc == SP_LOAD_IAR_ERROR) {
    return vekarctl::refused(what, routine, rc, "the SP's IAR check refused the image (SP error -15)");
  }
  if (rc == -ENOEXEC && vekar_is_app_loaded(args[0].c_str())) {
    return vekarctl::fail_meaning(what, routine, rc,
                                  "the app of " + args[0] +
                                      " is loaded already (its loaded-app property is set; after an SP restart "
                                      "vekarctl reset-app-props clears it)");
  }
  if (rc < 0 && !from_memory && access(args[1].c_str(), R_OK) != 0) {
    const int why = errno;
    return vekarctl::fail_meaning(what, routine, rc,
                                  "cannot read the image file " + args[1] + " (" + strerror(why) + ")");
  }
  if (rc < 0) return vekarctl::fail(what, routine, rc);
  if (rc > 0) {
    // A positive result is the SP's error code or the size of a reply that
    // was not a load reply.
    return vekarctl::refused(what, routine, rc, "SP answered " + std::to_string(rc));
  }
  put("loaded", true);
  vekarctl::say("app %s loaded\n", args[0].c_str());
  return vekarctl::kOk;
}

int reset_app_props(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int rc = vekar_reset_all_app_loaded_prop();
  if (rc != 0) {
    return vekarctl::refused("reset-app-props", "vekar_reset_all_app_loaded_prop", rc, "property listing failed");
  }
  vekarctl::say("loaded-app properties reset\n");
  return vekarctl::kOk;
}

int set_app_loaded(const std::vector<std::string>& args) {
  if (args.size() != 1) return vekarctl::kUsageError;
  // The library answers with a bool and gives no error code, so 0 is passed as the result. Only
  // the property is set here; no image is read or loaded.
  if (!vekar_set_app_load_status(args[0].c_str())) {
    return vekarctl::refused("set-app-loaded", "vekar_set_app_load_status", 0, "the property was not set");
  }
  put("channel", args[0]);
  vekarctl::say("loaded-app property of %s set\n", args[0].c_str());
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

// The fourth string of an entry lists the keys its handler puts, such as channel, file and loaded
// for load_app, and is empty for reset_app_props, which puts none. Keep it in step when a
// handler's put calls change.
std::vector<Command> app_commands() {
  return {
      {"load-app", "CHANNEL FILE [--from-memory]",
       "load the SP app image FILE as the app of CHANNEL (read into memory first with --from-memory)",
       "channel; file; loaded (bool)", load_app},
      {"reset-app-props", "", "mark every app as not loaded (after an SP restart)", "", reset_app_props, true},
      {"set-app-loaded", "CHANNEL", "set the loaded-app property of CHANNEL", "channel", set_app_loaded, true},
  };
}

}  // namespace vekarctl
