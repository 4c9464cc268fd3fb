// Real processes for the cross-process tests: the peer program and vekarctl,
// started preloaded in the test's own sandbox, whose emulator the test
// hosts (emu/host.h), with a line-wise view of their output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "run_command.h"

namespace xproc {

inline std::string peer_path() { return VEKAR_BUILD_DIR "/tests/cross_process/peer/xproc_peer"; }
inline std::string vekarctl_path() { return VEKAR_BUILD_DIR "/tools/vekarctl"; }
// The shell command that starts the peer.
inline std::string peer_command() { return vekar_test::target_command(peer_path()); }

class Process {
 public:
  // Starts the build's program `argv` (through the build's launcher, see
  // run_command.h) with the emulator preloaded; its stdin and stdout are pipes
  // of the test.
  explicit Process(std::vector<std::string> program_argv) {
    std::vector<std::string> argv = vekar_test::target_argv(std::move(program_argv));
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("LD_PRELOAD", VEKAR_BUILD_DIR "/emu/libvekar_emu_preload.so", 1);
      setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output without its newline (empty at the end).
  std::string line() {
    std::string l;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
  void say(const std::string& text) {
    if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) close_stdin();
  }
  void close_stdin() {
    close(stdin_);
    stdin_ = -1;
  }
  // Its wait status.
  int wait() {
    int status = -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool reaped_ = false;
};

}  // namespace xproc
