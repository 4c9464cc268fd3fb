#include "report.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vekar.h"

namespace vekarctl {
namespace {

struct Report {
  std::string command;
  bool json = false;
  JsonObject values;
  int64_t result = 0;
  int error = 0;
  std::string message;
  std::string routine;
};

Report& report() {
  static Report r;
  return r;
}

std::string formatted(const char* format, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof(buf), format, ap);
  return buf;
}

// Whether a failure with this errno value came from an SP link that is down:
// asked of the driver, when there is one.
bool link_is_down(int number) {
  if (number != ENOTCONN && number != ENODEV && number != ENOLINK) return false;
  if (access("/dev/vekar", F_OK) != 0) return false;
  return !vekar_is_sp_subsystem_link_up();
}

}  // namespace

void begin_report(const std::string& command, bool json) {
  report() = Report{};
  report().command = command;
  report().json = json;
}

bool json_output() { return report().json; }
const std::string& current_command() { return report().command; }

void say(const char* format, ...) {
  if (report().json) return;
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
}

template <typename T>
void put(const std::string& key, T value) {
  report().values.add(key, value);
}
// The template's body is visible in this file alone, so a put() of a type not listed here compiles
// elsewhere but fails to link.
template void put<bool>(const std::string&, bool);
template void put<int>(const std::string&, int);
template void put<uint32_t>(const std::string&, uint32_t);
template void put<int64_t>(const std::string&, int64_t);
template void put<const char*>(const std::string&, const char*);
template void put<std::string>(const std::string&, std::string);

void put_hex(const std::string& key, const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    // High digit first, with leading zeros kept: 0x3f gives "3f" and 0x05 gives "05".
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 0xF];
  }
  report().values.add(key, s);
}

int fail(const std::string& what, const char* routine, int err) {
  const int number = err < 0 ? -err : err;
  if (link_is_down(number)) {
    return fail_meaning(what, routine, err,
                        std::string(strerror(number)) +
                            ": the SP link is down (the SP is restarting, or stopped); vekarctl wait-link-up waits "
                            "until it is up again");
  }
  fprintf(stderr, "vekarctl: %s: %s: error %d (%s)\n", what.c_str(), routine, err, strerror(number));
  Report& r = report();
  r.result = err;
  r.error = number;
  r.message = strerror(number);
  r.routine = routine;
  return kFailed;
}

int fail_meaning(const std::string& what, const char* routine, int err, const std::string& message) {
  if (routine[0] == '\0') {
    fprintf(stderr, "vekarctl: %s: %s (error %d)\n", what.c_str(), message.c_str(), err);
  } else {
    fprintf(stderr, "vekarctl: %s: %s: error %d (%s)\n", what.c_str(), routine, err, message.c_str());
  }
  Report& r = report();
  r.result = err;
  r.error = err < 0 ? -err : err;
  r.message = message;
  r.routine = routine;
  return kFailed;
}

int refused(const std::string& what, const char* routine, int64_t result, const std::string& message) {
  if (routine[0] == '\0') {
    fprintf(stderr, "vekarctl: %s: %s\n", what.c_str(), message.c_str());
  } else {
    fprintf(stderr, "vekarctl: %s: %s: %s\n", what.c_str(), routine, message.c_str());
  }
  Report& r = report();
  r.result = result;
  r.error = 0;
  r.message = message;
  r.routine = routine;
  return kFailed;
}

int bad_usage(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string message = formatted(format, ap);
  va_end(ap);
  if (report().command.empty()) {
    fprintf(stderr, "vekarctl: %s\n", message.c_str());
  } else {
    fprintf(stderr, "vekarctl: %s: %s\n", report().command.c_str(), message.c_str());
  }
  // No error number is stored here; emit_result() puts in EINVAL when the exit status is
  // kUsageError.
  report().message = message;
  return kUsageError;
}

bool has_message() { return !report().message.empty(); }

void usage_message(const std::string& message) {
  // bad_usage() may already have stored a more exact message, which is kept.
  if (report().message.empty()) report().message = message;
}

void emit_result(int exit) {
  Report& r = report();
  if (r.json) {
    JsonObject o;
    o.add("command", r.command);
    o.add("ok", exit == kOk);
    o.add("exit", exit);
    o.add("result", r.result);
    o.add("errno", exit == kUsageError && r.error == 0 ? EINVAL : r.error);
    o.add("message", r.message);
    o.add("routine", r.routine);
    std::string line = o.str();
    if (!r.values.empty()) {
      const std::string values = r.values.str();
      // Joins two objects into one: {"ok":true} loses its closing brace and {"id":7} its opening
      // one, giving {"ok":true,"id":7}. Without the check for empty values a comma would be left
      // before the brace.
      line.pop_back();
      line += ',' + values.substr(1);
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
  }
  // Copies, because begin_report() replaces the report before it reads its parameters: a reference
  // to r.command would be empty by then.
  const std::string command = r.command;
  const bool json = r.json;
  begin_report(command, json);
}

}  // namespace vekarctl
