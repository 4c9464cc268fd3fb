// Link state, restart and SSR.
#include <stdio.h>

#include "command.h"
#include "vekar.h"

namespace {

int link(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  bool up = vekar_is_sp_subsystem_link_up();
  printf("SP link is %s\n", up ? "up" : "down");
  return 0;
}

int restart_sp(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int rc = vekar_restart_sp_subsystem();
  if (rc < 0) return vekarctl::fail("restart-sp", rc);
  printf("SP restart requested\n");
  return 0;
}

int enable_ssr(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int rc = vekar_enable_ssr();
  if (rc < 0) return vekarctl::fail("enable-ssr", rc);
  printf("SSR enabled\n");
  return 0;
}

}  // namespace

VEKARCTL_COMMAND("link", "", "print whether the SP link is up", link);
VEKARCTL_COMMAND("restart-sp", "", "restart the SP subsystem", restart_sp);
VEKARCTL_COMMAND("enable-ssr", "", "enable SP subsystem restart", enable_ssr);
