// What a subcommand reports, in text or as JSON.
//
// In text mode say() prints to stdout and the values are dropped. With
// --json nothing but JSON reaches stdout: say() is silent and each result is
// one object on one line, with the common keys first:
//   "command"  the subcommand ("health", "iar state", ...)
//   "ok"       true when the exit status is 0
//   "exit"     the exit status: 0, 1 or 2
//   "result"   the library's result (its negated errno value on a failure)
//   "errno"    the error number of a failure, EINVAL for a usage error, else 0
//   "message"  the error text of a failure or the usage error, else ""
//   "routine"  the library routine that failed, else ""
// then the subcommand's own values. Diagnostics always go to stderr.
#pragma once

#include <stdint.h>

#include <string>

#include "json.h"

namespace vekarctl {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;      // the library (or the SP) reported a failure
constexpr int kUsageError = 2;  // the subcommand's usage goes to stderr

// Starts the report of one run of `command`.
void begin_report(const std::string& command, bool json);
bool json_output();
const std::string& current_command();

// A line of the text output (stdout); nothing in JSON mode.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A value of the JSON output.
template <typename T>
void put(const std::string& key, T value);
void put_hex(const std::string& key, const uint8_t* data, size_t size);

// Reports the failure the library routine `routine` returned as the negated
// errno value `err` ("vekarctl: what: routine: error -22 (Invalid
// argument)" on stderr) and returns kFailed.
int fail(const std::string& what, const char* routine, int err);
// Reports the failure `err` (a negated errno value) with a message that says
// what it means for this command instead of the bare errno text:
// "vekarctl: what: routine: error -2 (message)" on stderr ("vekarctl: what:
// message (error -2)" when the routine is ""); the JSON values as for
// fail(), with this message.
int fail_meaning(const std::string& what, const char* routine, int err, const std::string& message);
// Reports a failure that is not an errno value (an SP status word, a false
// answer) with its own message; `result` is what the routine returned.
int refused(const std::string& what, const char* routine, int64_t result, const std::string& message);
// Reports a usage error ("vekarctl: COMMAND: message" on stderr) and returns
// kUsageError; the caller then prints the usage.
int bad_usage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether the result so far carries a message (a usage error's reason).
bool has_message();
// The message of a usage error that gave none of its own.
void usage_message(const std::string& message);

// The JSON object of the result so far (JSON mode only), with `exit` as the
// exit status; the values are then cleared for the next result.
void emit_result(int exit);

}  // namespace vekarctl
