#include "join_command.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cuse/cuse_nodes.h"
#include "emu/sandbox.h"
#include "host/host_socket.h"
#include "preload_env.h"
#include "sandbox_command_line.h"
#include "state_dir.h"

namespace vekar_emu {
namespace {

void join_usage(FILE* out) { fprintf(out, "usage: vekar-emu join [--state DIR] -- COMMAND [ARG...]\n"); }

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// one.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pid file left by a run that ended (killed, say) while its host goes.
std::string stale(const std::string& state_dir, long pid) {
  return "no emulator host runs for " + state_dir + " (stale " + state_dir + "/" + emu::host::kPidFileName +
         ": process " + std::to_string(pid) + " is ending or gone, and no run holds " + state_dir + "/" +
         kLockFileName + ")";
}

// The pid the host's pid file names, or 0.
int host_pid(const std::string& state_dir, std::string* why) {
  const std::string path = state_dir + "/" + emu::host::kPidFileName;
  errno = 0;
  const std::string text = read_file(path);
  if (text.empty()) {
    *why = "no emulator host runs for " + state_dir + " (no " + path + "; start one with vekar-emu run --state " +
           state_dir + ")";
    return 0;
  }
  char* end = nullptr;
  const long pid = strtol(text.c_str(), &end, 10);
  // Text without digits parses as 0 and is refused here. The upper bound keeps the cast to pid_t
  // from changing the value, and the end check refuses trailing text such as "123abc".
  if (pid <= 0 || pid > INT32_MAX || (*end != '\n' && *end != '\0')) {
    *why = path + " does not hold a process id";
    return 0;
  }
  // Signal 0 only probes. Just ESRCH counts as gone, since a permission error still means that the
  // process exists.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    *why = "no emulator host runs for " + state_dir + " (stale " + path + ": process " + std::to_string(pid) +
           " is gone)";
    return 0;
  }
  // The host is a process of vekar-emu's own.
  const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (comm.rfind("vekar-emu", 0) != 0) {
    *why = "process " + std::to_string(pid) + " named by " + path + " is not a vekar-emu host (stale pid file?)";
    return 0;
  }
  // A recycled pid could belong to some other vekar-emu process, so the name alone does not prove
  // a live run; the lock must be held too.
  if (!state_dir_locked(state_dir)) {
    *why = stale(state_dir, pid);
    return 0;
  }
  return static_cast<int>(pid);
}

// The sandbox's control node is a device the host serves through the kernel
// (`run --cuse`), not the null device the preload takes over.
bool nodes_are_the_kernels() {
  struct stat st;
  return stat("/dev/vekar", &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == emu::cuse::kMajor &&
         minor(st.st_rdev) == emu::cuse::kMinors[0];
}

}  // namespace

int join_sandbox(const std::string& state_dir) {
  std::string why;
  const int pid = host_pid(state_dir, &why);
  if (pid == 0) {
    fprintf(stderr, "vekar-emu: %s\n", why.c_str());
    return 1;
  }
  if (int rc = emu::sandbox::join(pid); rc != 0) {
    // The host may have ended since it was looked at.
    if (!state_dir_locked(state_dir) || (kill(pid, 0) != 0 && errno == ESRCH)) {
      fprintf(stderr, "vekar-emu: %s\n", stale(state_dir, pid).c_str());
    } else {
      fprintf(stderr, "vekar-emu: cannot join the sandbox of process %d: %s\n", pid, strerror(-rc));
    }
    return 1;
  }
  struct stat st;
  // The socket path is looked up after the join, so it resolves in the sandbox just entered.
  if (!emu::sandbox::inside() || stat(emu::host::kSocketPath, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    fprintf(stderr, "vekar-emu: process %d is not the emulator host of a sandbox\n", pid);
    return 1;
  }
  return 0;
}

int join_command(int argc, char** argv, const std::string& default_state, const std::string& preload) {
  SandboxCommandLine line;
  if (int rc = parse_sandbox_command_line(argc, argv, default_state, join_usage, &line); rc >= 0) return rc;
  if (line.cuse || line.quiet) {
    join_usage(stderr);
    return 2;
  }
  if (int rc = join_sandbox(line.state_dir); rc != 0) return rc;
  if (nodes_are_the_kernels()) {
    unsetenv("LD_PRELOAD");  // a host of `run --cuse`: the kernel serves its nodes
  } else {
    set_preload_env(preload);
  }
  execvp(line.command[0], line.command);
  fprintf(stderr, "vekar-emu: cannot run %s: %s\n", line.command[0], strerror(errno));
  return 127;
}

}  // namespace vekar_emu
