// The run's processes: vekar-emu waits for the command while the host (its
// other child) serves the emulated devices, and writes the host's pid file in
// the state directory while the host listens, for shells that join the
// sandbox.
#include "run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "cuse/cuse_nodes.h"
#include "emu/sandbox.h"
#include "host/host_process.h"
#include "host/host_socket.h"
#include "ctl_command.h"
#include "daemon_ids.h"
#include "preload_env.h"
#include "sample_state.h"
#include "state_dir.h"

namespace vekar_emu {
namespace {

volatile sig_atomic_t g_command = 0;

// A stop request to vekar-emu is the command's: it ends, then the host.
void forward_signal(int sig) {
  const int saved = errno;  // the interrupted code's
  if (g_command > 0) kill(g_command, sig);
  errno = saved;
}

// The same for SIGINT and SIGQUIT that a process sent (kill, sigqueue). A
// terminal's (its interrupt and quit keys, which the kernel sends) reach the
// command by themselves, as the command is in the terminal's foreground
// process group: passed on as well, it would get them twice.
void forward_sent_signal(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code > 0) return;
  forward_signal(sig);
}

void on_signal(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa = {};
  sa.sa_sigaction = handler;
  // No SA_RESTART: the wait for the command is taken up again by its loop,
  // and a sanitizer's runtime runs the handler at once only so.
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

[[noreturn]] void exec_command(pid_t parent, const std::string& preload, char** command, bool cuse) {
  // Killed with vekar-emu, as when vekar-emu was the command itself.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  if (cuse) {
    unsetenv("LD_PRELOAD");  // the kernel serves the nodes: nothing is taken over
  } else {
    set_preload_env(preload);
  }
  execvp(command[0], command);
  fprintf(stderr, "vekar-emu: cannot run %s: %s\n", command[0], strerror(errno));
  _exit(127);
}

int wait_for(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Ends vekar-emu as the command ended.
int exit_status_of(int command, int host) {
  const bool host_clean = host >= 0 && WIFEXITED(host) && WEXITSTATUS(host) == 0;
  if (!host_clean) {
    if (host >= 0 && WIFSIGNALED(host)) {
      fprintf(stderr, "vekar-emu: the emulator host was killed by signal %d\n", WTERMSIG(host));
    } else {
      fprintf(stderr, "vekar-emu: the emulator host ended with status %d\n", host >= 0 ? WEXITSTATUS(host) : -1);
    }
  }
  if (command >= 0 && WIFSIGNALED(command)) {
    const int sig = WTERMSIG(command);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    return 128 + sig;
  }
  const int code = command >= 0 && WIFEXITED(command) ? WEXITSTATUS(command) : 1;
  if (code != 0 || host_clean) return code;
  return host >= 0 && WIFEXITED(host) ? WEXITSTATUS(host) : 1;
}

// The three descriptors of /dev/cuse the host registers the nodes on,
// opened before the sandbox hides the machine's /dev.
struct CuseFds {
  std::array<vekar::unique_fd, 3> fds;
  std::array<int, 3> numbers{};
};

int serve_cuse(void* arg) {
#ifdef VEKAR_EMU_NO_CUSE
  (void)arg;
  fprintf(stderr, "vekar-emu: built without libfuse3: --cuse is not available\n");
  return -ENOSYS;
#else
  return emu::cuse::serve_nodes(static_cast<CuseFds*>(arg)->numbers);
#endif
}

}  // namespace

int run_in_sandbox(const std::string& state_dir, const std::string& preload, char** command, bool cuse,
                   const DaemonIds& daemon_given, const std::string& trace_path, bool quiet) {
  // The state directory stays reachable through this descriptor once the
  // sandbox's root hides the path; its lock is held by this process and the
  // host for as long as they live.
  std::string why;
  const vekar::unique_fd dir = open_state_dir(state_dir, &why);
  if (!dir.ok()) {
    fprintf(stderr, "vekar-emu: %s\n", why.c_str());
    return 1;
  }
  const vekar::unique_fd lock = lock_state_dir(dir.get(), state_dir, &why);
  if (!lock.ok()) {
    fprintf(stderr, "vekar-emu: %s\n", why.c_str());
    return 1;
  }
  // The trace's file is opened where the command line named it, before the
  // sandbox's root hides that place.
  vekar::unique_fd trace;
  if (!trace_path.empty()) {
    trace.reset(open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!trace.ok()) {
      fprintf(stderr, "vekar-emu: cannot write the trace %s: %s\n", trace_path.c_str(), strerror(errno));
      return 1;
    }
  }
  DaemonIds daemon;
  if (settle_daemon_ids(dir.get(), daemon_given, &daemon, &why) != 0) {
    fprintf(stderr, "vekar-emu: %s\n", why.c_str());
    return 1;
  }
  emu::sandbox::Options options;
  options.state_dir = state_dir;
  if (daemon.given) options.node_group = daemon.gid;
  CuseFds cuse_fds;
  if (cuse) {
    for (size_t i = 0; i < 3; ++i) {
      cuse_fds.fds[i].reset(open("/dev/cuse", O_RDWR | O_CLOEXEC));
      if (!cuse_fds.fds[i].ok()) {
        fprintf(stderr, "vekar-emu: --cuse needs root and /dev/cuse (the cuse module): %s\n", strerror(errno));
        return 1;
      }
      cuse_fds.numbers[i] = cuse_fds.fds[i].get();
      options.node_rdev[i] = makedev(emu::cuse::kMajor, emu::cuse::kMinors[i]);
    }
    options.kernel_dma_heaps = true;
  }
  if (int rc = emu::sandbox::enter(options); rc != 0) {
    fprintf(stderr, "vekar-emu: cannot enter the sandbox: %s\n", strerror(-rc));
    return 1;
  }
  if (int rc = fill_sample_state(); rc != 0) {
    fprintf(stderr, "vekar-emu: cannot fill the sample state: %s\n", strerror(-rc));
    return 1;
  }
  if (give_database_dirs(daemon) != 0) return 1;
  // The host goes by vekar-emu's name, which join and ctl look for in the
  // process its pid file names, also when the program was started by a name
  // of its own (a loader, a user-mode emulator: the kernel names a process
  // after the file it executed).
  prctl(PR_SET_NAME, "vekar-emu");
  const pid_t host = cuse ? emu::host::start_host(serve_cuse, &cuse_fds) : emu::host::start_host();
  if (host < 0) {
    fprintf(stderr, "vekar-emu: cannot start the emulator host: %s\n", strerror(-host));
    return 1;
  }
  write_pid_file(dir.get(), host);
  if (cuse) {
    for (auto& fd : cuse_fds.fds) fd.reset();  // the host's now
  }
  if (cuse && !quiet) {
    fprintf(stderr,
            "vekar-emu: the host (pid %d) serves /dev/vekar, /dev/sp_kernel and /dev/tevo_utils through the "
            "kernel (CUSE, %u:%u-%u)%s; no preload\n",
            static_cast<int>(host), emu::cuse::kMajor, emu::cuse::kMinors[0], emu::cuse::kMinors[2],
            access("/dev/dma_heap/system", F_OK) == 0 ? ", DMA buffers from /dev/dma_heap/system" : "");
  }

  on_signal(SIGINT, forward_sent_signal);
  on_signal(SIGQUIT, forward_sent_signal);
  signal(SIGTERM, forward_signal);
  signal(SIGHUP, forward_signal);
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child == 0) exec_command(self, preload, command, cuse);
  int status = -1;
  if (child < 0) {
    fprintf(stderr, "vekar-emu: cannot run %s: %s\n", command[0], strerror(errno));
  } else {
    g_command = child;
    status = wait_for(child);
  }
  if (trace.ok()) {
    if (int rc = write_sandbox_trace(trace.get()); rc != 0) {
      fprintf(stderr, "vekar-emu: cannot write the trace %s: %s\n", trace_path.c_str(), strerror(-rc));
    }
  }
  const int host_status = emu::host::stop_host(host);
  remove_pid_file(dir.get(), host);
  return exit_status_of(status, host_status);
}

}  // namespace vekar_emu
