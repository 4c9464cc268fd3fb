// Runs vekarctl (under vekar-emu or not) with its stdout and stderr kept
// apart, for the tests of its exit statuses, JSON output and progress.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <vekar_base/unique_fd.h>

#include "run_command.h"

namespace ctl_test {

struct Output {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;  // stdout
  std::string err;  // stderr
};

// Runs `cmd` with /bin/sh.
inline Output run_split(const std::string& cmd) {
  Output o;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return o;
  vekar::unique_fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return o;
  vekar::unique_fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_write.get(), 1);
    dup2(err_write.get(), 2);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  out_write.reset();
  err_write.reset();
  vekar::unique_fd* ends[2] = {&out_read, &err_read};
  std::string* dest[2] = {&o.out, &o.err};
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        dest[i]->append(buf, static_cast<size_t>(n));
      } else {
        ends[i]->reset();
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) o.status = WEXITSTATUS(st);
  return o;
}

// "vekar-emu run --state /.vekar-emu/STATE -- vekarctl ARGS".
inline Output ctl_under_emu(const std::string& state, const std::string& args) {
  return run_split(vekar_test::vekar_emu_run(state) + vekar_test::vekarctl_command() + " " + args);
}

// vekarctl ARGS outside the emulator, where the driver nodes are the
// sandbox's null device: every device command fails.
inline Output ctl_without_emu(const std::string& args) {
  return run_split("LD_PRELOAD= " + vekar_test::vekarctl_command() + " " + args);
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace ctl_test
