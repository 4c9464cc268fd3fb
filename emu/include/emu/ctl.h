// `vekar-emu ctl`: the test bed's control API as shell commands.
//
// A command is a list of words (`link down`, `fail send-message 2 EIO`). The
// host of a sandbox executes the commands its ctl connections bring, on the
// emulator it keeps; `vekar-emu ctl` checks a command's words, sends them and
// prints what comes back. The command table (emu/ctl/commands.cc) is the
// one place that knows the commands, their argument forms and help lines.
#pragma once

#include <string>
#include <vector>

namespace emu::ctl {

// Exit status of a command: 0 done, 1 the operation failed (the reason is in
// `err`), 2 a usage error (`err` holds the command's usage).
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

struct Result {
  int status = kOk;
  std::string out;  // what the command prints on standard output
  std::string err;  // and on standard error
};

// Checks the words of a command without acting on them: kOk, or kUsage with
// the usage in `err`.
Result check(const std::vector<std::string>& args);

// Executes a command on this process's emulator.
Result execute(const std::vector<std::string>& args);

// The usage line, and every command with its argument forms and help line.
std::string help();

// Client side. Connects to the host of the sandbox this process is in and
// sends the Hello of a ctl connection: a descriptor, or -errno.
int connect_host();
// Has the host behind a ctl connection execute a command. A connection that
// fails gives kFailed with the reason.
Result call(int fd, const std::vector<std::string>& args);

}  // namespace emu::ctl
