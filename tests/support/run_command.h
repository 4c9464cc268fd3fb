// Runs a shell command and collects what it printed, for tests of the tools,
// and builds the commands that start this build's programs.
#pragma once

#include <string>
#include <vector>

namespace vekar_test {

struct RunResult {
  int status;       // exit status, or -1 when the command did not exit normally
  std::string out;  // standard output and standard error
};

RunResult run_command(const std::string& cmd);

// Starting a program of this build. On the host it is the program itself. A
// build for another architecture (the ARM builds) names the user-mode
// emulator that runs its programs (qemu-user: no binfmt handler is
// registered, so the kernel cannot start them, and the emulator does not
// follow exec): every program of the build a test starts goes through it.
//
// The emulator's command prefix: "" on the host.
std::string target_launcher();
// The shell command that starts the build's program at `path`.
std::string target_command(const std::string& path);
// The same for an exec call: the launcher's words, then `argv`.
std::vector<std::string> target_argv(std::vector<std::string> argv);

// The shell command of a host program (sh, cat, ls, true) that `vekar-emu
// run` or `join` starts directly. On the host it is `cmd`. Under the
// emulator, vekar-emu hands its commands the preload of the target's
// architecture, which a host program's loader refuses with a warning on
// stderr: the program then starts through a helper of the build that leaves
// the preload to the emulator for the target programs it starts in turn
// (tests/support/host_exec).
std::string host_command(const std::string& cmd);

// The real-kernel lane's mode (VEKAR_TEST_CUSE=1, set by the lane inside its
// VM): every `vekar-emu run` a test starts serves the nodes through the
// kernel (--cuse) and preloads nothing into its command, so the processes
// under test reach the emulator with real system calls. Only one such host
// can serve the nodes at a time (their device numbers are fixed): the lane
// runs these tests one by one.
bool kernel_lane();

// "vekar-emu run --state DIR -- " with a state directory inside the test's
// own sandbox (DIR is a name below /.vekar-emu). A target command follows,
// or a host_command().
std::string vekar_emu_run(const std::string& state_name);

// "vekar-emu run --state DIR -- sh -c 'SCRIPT'": SCRIPT holds no single
// quotes.
std::string vekar_emu_shell(const std::string& state_name, const std::string& script);

// The output without the library's log lines (those that start with a time
// stamp).
std::string without_log(const std::string& text);

// Commands that start the build's tools.
std::string vekarctl_command();
std::string vekar_emu_command();
std::string vekar_check_command();

}  // namespace vekar_test
