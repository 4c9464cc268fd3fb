// The SP's system service (health checks, system parameters and data, the
// loaded-app query) and the SP's own reset.
#include <stdio.h>

#include <string>
#include <vector>

#include "args.h"
#include "app_commands.h"
#include "command.h"
#include "vekar.h"

namespace {

using vekarctl::parse_i32;
using vekarctl::parse_u32;

int bad_number(const char* cmd, const std::string& text) {
  fprintf(stderr, "vekarctl: %s: '%s' is not a 32-bit number\n", cmd, text.c_str());
  return 2;
}

int health(const std::vector<std::string>& args) {
  uint32_t check = 0;
  if (args.size() != 1) return 2;
  if (!parse_u32(args[0], &check)) return bad_number("health", args[0]);
  vekar_sp_health_status status;
  int rc = vekar_check_sp_health(check, &status);
  if (rc != 0) return vekarctl::fail("health " + args[0], rc);
  printf("%s\n", vekarctl::hex_of(status.data, sizeof(status.data)).c_str());
  return 0;
}

// sysparam read ID [ARG1 [ARG2]] | sysparam write ID [ARG1 [ARG2]]
int sysparam(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 4 || (args[0] != "read" && args[0] != "write")) return 2;
  int32_t id = 0;
  uint32_t arg[2] = {0, 0};
  if (!parse_i32(args[1], &id)) return bad_number("sysparam", args[1]);
  for (size_t i = 2; i < args.size(); ++i) {
    if (!parse_u32(args[i], &arg[i - 2])) return bad_number("sysparam", args[i]);
  }
  if (args[0] == "write") {
    int rc = vekar_sp_sysparam_write_ext(id, arg[0], arg[1], nullptr);
    if (rc != 0) return vekarctl::fail("sysparam write " + args[1], rc);
    printf("sysparam %d written\n", id);
    return 0;
  }
  uint32_t value = 0;
  int rc = vekar_sp_sysparam_read_ext(id, arg[0], arg[1], &value, nullptr);
  if (rc != 0) return vekarctl::fail("sysparam read " + args[1], rc);
  printf("0x%08x\n", value);
  return 0;
}

// sysdata read ID SIZE | sysdata write ID HEX
int sysdata(const std::vector<std::string>& args) {
  if (args.size() != 3 || (args[0] != "read" && args[0] != "write")) return 2;
  int32_t id = 0;
  if (!parse_i32(args[1], &id)) return bad_number("sysdata", args[1]);
  if (args[0] == "write") {
    std::vector<uint8_t> data;
    if (!vekarctl::parse_hex_bytes(args[2], &data)) {
      fprintf(stderr, "vekarctl: sysdata write: HEX must be an even number of hex digits\n");
      return 2;
    }
    int rc = vekar_sp_sysdata_write_ext(id, data.data(), static_cast<uint32_t>(data.size()), nullptr);
    if (rc != 0) return vekarctl::fail("sysdata write " + args[1], rc);
    printf("sysdata %d written (%zu bytes)\n", id, data.size());
    return 0;
  }
  uint32_t size = 0;
  if (!parse_u32(args[2], &size)) return bad_number("sysdata", args[2]);
  std::vector<uint8_t> data(size);
  int rc = vekar_sp_sysdata_read_ext(id, 0, 0, data.data(), size, nullptr);
  if (rc != 0) return vekarctl::fail("sysdata read " + args[1], rc);
  printf("%s\n", vekarctl::hex_of(data.data(), data.size()).c_str());
  return 0;
}

int app_loaded(const std::vector<std::string>& args) {
  uint32_t uuid = 0;
  if (args.size() != 1) return 2;
  if (!parse_u32(args[0], &uuid)) return vekarctl::app_loaded_by_channel(args[0]);
  const bool loaded = vekar_is_app_loaded_by_uuid(uuid);
  printf("app 0x%08x is %s\n", uuid, loaded ? "loaded" : "not loaded");
  return 0;
}

int reset_sp(const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  int rc = vekar_reset_sp_subsystem();
  if (rc != 0) return vekarctl::fail("reset-sp", rc);
  printf("SP reset and restarted\n");
  return 0;
}

}  // namespace

VEKARCTL_COMMAND("health", "CHECK", "run SP health check 0 to 5 and print its status bytes", health);
VEKARCTL_COMMAND("sysparam", "read|write ID [ARG1 [ARG2]]", "read (print the value) or write an SP system parameter",
                 sysparam);
VEKARCTL_COMMAND("sysdata", "read ID SIZE | write ID HEX", "read SIZE bytes of SP system data, or write HEX",
                 sysdata);
VEKARCTL_COMMAND("app-loaded", "UUID|CHANNEL", "whether the SP has loaded the app with this identifier or channel",
                 app_loaded);
VEKARCTL_COMMAND("reset-sp", "", "make the SP reset itself and wait for the restart", reset_sp);
