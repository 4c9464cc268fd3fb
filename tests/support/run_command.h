// Runs a shell command and collects what it printed, for tests of the tools.
#pragma once

#include <string>

namespace vekar_test {

struct RunResult {
  int status;       // exit status, or -1 when the command did not exit normally
  std::string out;  // standard output and standard error
};

RunResult run_command(const std::string& cmd);

// "vekar-emu run --state DIR -- " with a state directory inside the test's
// own sandbox (DIR is a name below /.vekar-emu).
std::string vekar_emu_run(const std::string& state_name);

// The output without the library's log lines (those that start with a time
// stamp).
std::string without_log(const std::string& text);

// Path of vekarctl in the build tree.
std::string vekarctl_path();

}  // namespace vekar_test
