// App loading and the loaded-app properties.
#include <stdio.h>

#include "command.h"
#include "vekar.h"

namespace {

int load_app(const std::vector<std::string>& args) {
  if (args.size() != 2) return vekarctl::kUsageError;
  int rc = vekar_load_app(args[0].c_str(), args[1].c_str());
  if (rc < 0) return vekarctl::fail("load-app " + args[0], rc);
  if (rc > 0) {
    // A positive result is the size of a reply that was not a load reply.
    fprintf(stderr, "vekarctl: load-app %s: SP reply of %d bytes\n", args[0].c_str(), rc);
    return 1;
  }
  printf("app %s loaded\n", args[0].c_str());
  return 0;
}

int reset_app_props(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int rc = vekar_reset_all_app_loaded_prop();
  if (rc != 0) {
    fprintf(stderr, "vekarctl: reset-app-props: property listing failed (%d)\n", rc);
    return 1;
  }
  printf("loaded-app properties reset\n");
  return 0;
}

}  // namespace

VEKARCTL_COMMAND("load-app", "CHANNEL FILE", "load the SP app image FILE as the app of CHANNEL", load_app);
VEKARCTL_COMMAND("reset-app-props", "", "mark every app as not loaded (after an SP restart)", reset_app_props);
