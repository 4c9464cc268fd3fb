#include "host/host_process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include <vekar_base/unique_fd.h>

#include "emu/control.h"
#include "emu/host.h"
#include "host/host_socket.h"
#include "host/server.h"

namespace emu::host {
namespace {

void write_status(int fd, int status) {
  while (write(fd, &status, sizeof(status)) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void run_host(pid_t parent, vekar::unique_fd ready, FrontEnd front_end, void* arg) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(1);  // the parent died before the line above
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // Every thread made from here on has SIGTERM blocked: it is taken below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  power_on();
  int rc = serve_sandbox();
  if (rc == 0 && front_end != nullptr) rc = front_end(arg);
  write_status(ready.get(), rc);
  ready.reset();
  if (rc != 0) _exit(1);
  int sig;
  while (sigwait(&stop, &sig) != 0) {
  }
  unlink(kSocketPath);
  unlink(kCommandsSocketPath);
  // The connection threads may still be serving a command: exit() would run
  // the process's exit handlers (OpenSSL's clean-up among them) under them.
  // Everything the SP keeps is written as it changes, so nothing is lost.
  _exit(0);
}

}  // namespace

pid_t start_host(FrontEnd front_end, void* arg) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -errno;
  vekar::unique_fd from_host(pipe_fds[0]), to_parent(pipe_fds[1]);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return -errno;
  if (pid == 0) {
    from_host.reset();
    run_host(parent, std::move(to_parent), front_end, arg);
  }
  to_parent.reset();
  int status = -EIO;  // no word: the host ended before it listened
  ssize_t n;
  do {
    n = read(from_host.get(), &status, sizeof(status));
  } while (n < 0 && errno == EINTR);
  from_host.reset();
  if (n != sizeof(status)) status = -EIO;
  if (status != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return status;
  }
  return pid;
}

int stop_host(pid_t host) {
  if (kill(host, SIGTERM) != 0) return -errno;
  int status;
  while (waitpid(host, &status, 0) < 0) {
    if (errno != EINTR) return -errno;
  }
  return status;
}

}  // namespace emu::host

namespace emu {

int serve_sandbox() {
  host::HostSockets sockets = host::listen_on_host_sockets();
  return sockets.error != 0 ? sockets.error : host::start_accepting(std::move(sockets));
}

}  // namespace emu
