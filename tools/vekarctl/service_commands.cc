// The SP's system service (health checks, system parameters and data, the
// loaded-app query) and the SP's own reset.
#include <errno.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "app_commands.h"
#include "args.h"
#include "command.h"
#include "progress.h"
#include "vekar.h"

namespace {

using vekarctl::i32_arg;
using vekarctl::put;
using vekarctl::u32_arg;

// The system data the SP lets the AP side write.
constexpr int32_t kFirstWritableSysdata = 16;
// Both bounds are inclusive. They only choose the wording of a refusal in sysdata_write(); a write
// is passed to the library whatever the id.
constexpr int32_t kLastWritableSysdata = 31;

int health(const std::vector<std::string>& args) {
  uint32_t check = 0;
  if (args.size() != 1) return vekarctl::kUsageError;
  if (!u32_arg(args[0], &check)) return vekarctl::kUsageError;
  if (check >= VEKAR_SP_HEALTH_CHECKS) {
    return vekarctl::bad_usage("there is no health check %u: the checks are 0 to %d", check, VEKAR_SP_HEALTH_CHECKS - 1);
  }
  put("check", check);
  vekar_sp_health_status status;
  int rc = vekar_check_sp_health(check, &status);
  if (rc != 0) return vekarctl::fail("health " + args[0], "vekar_check_sp_health", rc);
  vekarctl::put_hex("status", status.data, sizeof(status.data));
  vekarctl::say("%s\n", vekarctl::hex_of(status.data, sizeof(status.data)).c_str());
  return vekarctl::kOk;
}

// ID [ARG1 [ARG2]] of a system parameter command.
bool sysparam_args(const std::vector<std::string>& args, int32_t* id, uint32_t arg[2]) {
  // The callers must have made sure of one to three arguments: args[0] is read unconditionally,
  // and `arg` has room for two values.
  if (!i32_arg(args[0], id)) return false;
  // Arguments left out keep the zeros the caller put into `arg`: for "7 1", i = 1 stores 1 in
  // arg[0] and arg[1] stays 0.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!u32_arg(args[i], &arg[i - 1])) return false;
  }
  // Reached once everything has parsed, so a usage error leaves no half-filled set of values in
  // the report.
  put("id", *id);
  put("arg1", arg[0]);
  put("arg2", arg[1]);
  return true;
}

// sysparam read ID [ARG1 [ARG2]]
int sysparam_read(const std::vector<std::string>& args) {
  // The upper limit also protects the two-element `arg`: a fourth argument would make
  // sysparam_args() write to arg[2].
  if (args.empty() || args.size() > 3) return vekarctl::kUsageError;
  int32_t id = 0;
  uint32_t arg[2] = {0, 0};
  if (!sysparam_args(args, &id, arg)) return vekarctl::kUsageError;
  uint32_t value = 0;
  int rc = vekar_sp_sysparam_read_ext(id, arg[0], arg[1], &value, nullptr);
  if (rc != 0) return vekarctl::fail("sysparam read " + args[0], "vekar_sp_sysparam_read_ext", rc);
  put("value", value);
  vekarctl::say("0x%08x\n", value);
  return vekarctl::kOk;
}

// sysparam write ID [ARG1 [ARG2]]
int sysparam_write(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 3) return vekarctl::kUsageError;
  int32_t id = 0;
  uint32_t arg[2] = {0, 0};
  if (!sysparam_args(args, &id, arg)) return vekarctl::kUsageError;
  int rc = vekar_sp_sysparam_write_ext(id, arg[0], arg[1], nullptr);
  if (rc != 0) return vekarctl::fail("sysparam write " + args[0], "vekar_sp_sysparam_write_ext", rc);
  vekarctl::say("sysparam %d written\n", id);
  return vekarctl::kOk;
}

// sysdata read ID SIZE
int sysdata_read(const std::vector<std::string>& args) {
  if (args.size() != 2) return vekarctl::kUsageError;
  int32_t id = 0;
  uint32_t size = 0;
  if (!i32_arg(args[0], &id) || !u32_arg(args[1], &size)) return vekarctl::kUsageError;
  put("id", id);
  // Exactly SIZE bytes, because the library is given this pointer with that size and the whole
  // buffer is printed after a success.
  std::vector<uint8_t> data(size);
  int rc = vekar_sp_sysdata_read_ext(id, 0, 0, data.data(), size, nullptr);
  // This one error is put in terms of the id and size asked for, since the plain errno text would
  // mention neither; other errors go through fail().
  if (rc == -ENODATA) {
    return vekarctl::fail_meaning("sysdata read " + args[0], "vekar_sp_sysdata_read_ext", rc,
                                  "the SP refused to read system data " + args[0] + " (no such data, or not " +
                                      std::to_string(size) + " bytes of it)");
  }
  if (rc != 0) return vekarctl::fail("sysdata read " + args[0], "vekar_sp_sysdata_read_ext", rc);
  vekarctl::put_hex("data", data.data(), data.size());
  vekarctl::say("%s\n", vekarctl::hex_of(data.data(), data.size()).c_str());
  return vekarctl::kOk;
}

// sysdata write ID HEX
int sysdata_write(const std::vector<std::string>& args) {
  if (args.size() != 2) return vekarctl::kUsageError;
  int32_t id = 0;
  std::vector<uint8_t> data;
  if (!i32_arg(args[0], &id) || !vekarctl::hex_arg(args[1], 0, VEKAR_SP_SYSDATA_CHUNK_SIZE, &data)) {
    return vekarctl::kUsageError;
  }
  put("id", id);
  // put() has no instantiation for a 64-bit size_t, so the cast selects the uint32_t one.
  put("size", static_cast<uint32_t>(data.size()));
  int rc = vekar_sp_sysdata_write_ext(id, data.data(), static_cast<uint32_t>(data.size()), nullptr);
  if (rc == -ENODATA) {
    // The hint about the range is added only where it can explain the refusal: id 5 gets it, while
    // id 20 is within 16 to 31 and gets the bare message.
    const bool writable = id >= kFirstWritableSysdata && id <= kLastWritableSysdata;
    return vekarctl::fail_meaning(
        "sysdata write " + args[0], "vekar_sp_sysdata_write_ext", rc,
        "the SP refused to write system data " + args[0] +
            (writable ? std::string() : " (only ids 16 to 31 are written by the AP side)"));
  }
  if (rc != 0) return vekarctl::fail("sysdata write " + args[0], "vekar_sp_sysdata_write_ext", rc);
  vekarctl::say("sysdata %d written (%zu bytes)\n", id, data.size());
  return vekarctl::kOk;
}

// Text that parses as a number is taken as the identifier, and anything else as a channel name.
// parse_u32() failing is therefore no usage error here but the way to the other form, and a
// channel whose name reads as a number cannot be asked for by name.
int app_loaded(const std::vector<std::string>& args) {
  uint32_t uuid = 0;
  if (args.size() != 1) return vekarctl::kUsageError;
  if (!vekarctl::parse_u32(args[0], &uuid)) return vekarctl::app_loaded_by_channel(args[0]);
  const bool loaded = vekar_is_app_loaded_by_uuid(uuid);
  put("uuid", uuid);
  put("loaded", loaded);
  vekarctl::say("app 0x%08x is %s\n", uuid, loaded ? "loaded" : "not loaded");
  // "Not loaded" is an answer rather than a failure and exits with 0 as well, so a script has to
  // read `loaded` or the text, not the exit status.
  return vekarctl::kOk;
}

// Blocks until the library call returns. `rc` is declared outside the inner scope because the
// progress must have ended, with its line cleared and stderr restored, before the result is
// reported.
int reset_sp(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int rc;
  {
    // With no notice delay given, a terminal shows the spinner at once, and nothing is printed
    // when stderr is not a terminal.
    vekarctl::Progress progress("resetting the SP");
    rc = vekar_reset_sp_subsystem();
  }
  if (rc != 0) return vekarctl::fail("reset-sp", "vekar_reset_sp_subsystem", rc);
  vekarctl::say("SP reset and restarted\n");
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

// Ties each command name to its argument summary, help text, JSON values and handler. The handlers
// check the argument count themselves, so a change to the syntax or to the values a handler puts
// has to be made in both places. A handler receives just the arguments after the name: for
// "sysdata read 16 8", args[0] is "16".
std::vector<Command> service_commands() {
  return {
      {"health", "CHECK", "run SP health check 0 to 5 and print its 60 status bytes in hex",
       "check; status (hex)", health},
      {"sysparam read", "ID [ARG1 [ARG2]]", "read an SP system parameter and print its value",
       "id; arg1; arg2; value (number)", sysparam_read},
      {"sysparam write", "ID [ARG1 [ARG2]]", "write an SP system parameter (the value is in the arguments)",
       "id; arg1; arg2", sysparam_write},
      {"sysdata read", "ID SIZE", "read SIZE bytes of SP system data and print them in hex",
       "id; data (hex)", sysdata_read},
      {"sysdata write", "ID HEX", "write SP system data (at most 256 bytes)", "id; size", sysdata_write},
      {"app-loaded", "UUID|CHANNEL",
       "whether the SP has loaded the app with this identifier (or the app of CHANNEL, with its "
       "loaded-app property)",
       "uuid; loaded (bool); with CHANNEL also channel and property_loaded (bool)", app_loaded},
      {"reset-sp", "", "make the SP reset itself and wait for the restart", "", reset_sp},
  };
}

}  // namespace vekarctl
