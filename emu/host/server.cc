// Admission of the host's connections (bounds, the peer's process from its
// credentials, the Hello within its deadline) and the Process connections: a
// process is known while one of its Process connections is open; when the
// last closes, the driver releases what the process held.
#include "host/server.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <vekar_base/unique_fd.h>

#include "host/commands_connection.h"
#include "host/forwarding.h"
#include "host/host_socket.h"
#include "host/socket_io.h"
#include "kernel/release.h"

namespace emu::host {
namespace {

struct Known {
  uint64_t key = 0;
  int connections = 0;
  // Cleared as the process goes, before what it held is released; read by
  // its Commands connections after each command without the admissions'
  // lock.
  std::shared_ptr<std::atomic<bool>> live;
};

// Never destroyed: connection threads run on while the host exits.
struct Admissions {
  std::mutex mu;
  int total = 0;
  std::map<pid_t, int> per_pid;    // open connections by peer
  std::map<pid_t, Known> processes;  // processes with a Process connection
  uint64_t last_key = 0;
};
Admissions& admissions() {
  static Admissions* a = new Admissions();
  return *a;
}

void answer_hello(int sock, int status) {
  const HelloReply reply = {status, 0};
  send_all(sock, &reply, sizeof(reply));
}

void serve_process(int sock, pid_t pid) {
  uint64_t key;
  {
    Admissions& a = admissions();
    std::lock_guard<std::mutex> lock(a.mu);
    Known& k = a.processes[pid];
    if (k.connections++ == 0) {
      k.key = ++a.last_key;
      k.live = std::make_shared<std::atomic<bool>>(true);
    }
    key = k.key;
  }
  answer_hello(sock, 0);
  // Nothing is sent on it: it only ends.
  char sink[64];
  for (;;) {
    ssize_t n = recv(sock, sink, sizeof(sink), 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  bool gone = false;
  {
    Admissions& a = admissions();
    std::lock_guard<std::mutex> lock(a.mu);
    auto it = a.processes.find(pid);
    if (it != a.processes.end() && it->second.key == key && --it->second.connections == 0) {
      it->second.live->store(false);
      a.processes.erase(it);
      gone = true;
    }
  }
  if (gone) release_process(key);
}

// Reads the Hello, which must come whole within kHelloDeadlineMs: a
// connection that does not introduce itself is closed, so that idle
// connections cannot hold the host's bounds. 0 or -errno.
int read_hello(int sock, Hello* hello) {
  struct timeval limit = {kHelloDeadlineMs / 1000, (kHelloDeadlineMs % 1000) * 1000};
  if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) return -errno;
  int rc = recv_all(sock, hello, sizeof(*hello), false);
  const struct timeval none = {0, 0};
  if (rc == 0 && setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none)) != 0) rc = -errno;
  return rc;
}

void serve(int sock, pid_t pid, bool commands_socket) {
  Hello hello;
  if (read_hello(sock, &hello) != 0) return;
  if (hello.magic != kHelloMagic || hello.version != kProtocolVersion ||
      (hello.kind == ConnectionKind::Commands) != commands_socket) {
    answer_hello(sock, -EPROTO);
    return;
  }
  switch (hello.kind) {
    case ConnectionKind::Process:
      serve_process(sock, pid);
      return;
    case ConnectionKind::Commands: {
      uint64_t key = 0;
      std::shared_ptr<const std::atomic<bool>> live;
      {
        Admissions& a = admissions();
        std::lock_guard<std::mutex> lock(a.mu);
        auto it = a.processes.find(pid);
        if (it != a.processes.end()) {
          key = it->second.key;
          live = it->second.live;
        }
      }
      if (key == 0) {
        answer_hello(sock, -ESRCH);
        return;
      }
      answer_hello(sock, 0);
      serve_commands(sock, key, *live, static_cast<int32_t>(pid), static_cast<int32_t>(hello.tid));
      return;
    }
    case ConnectionKind::Ctl:
      serve_ctl(sock);
      return;
  }
  answer_hello(sock, -EPROTO);
}

struct Connection {
  vekar::unique_fd sock;
  pid_t pid;
  bool commands_socket;
};

void forget(pid_t pid) {
  Admissions& a = admissions();
  std::lock_guard<std::mutex> lock(a.mu);
  --a.total;
  if (--a.per_pid[pid] == 0) a.per_pid.erase(pid);
}

void* connection_thread(void* arg) {
  std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
  serve(c->sock.get(), c->pid, c->commands_socket);
  c->sock.reset();
  forget(c->pid);
  return nullptr;
}

void refuse(vekar::unique_fd sock) {
  const HelloReply reply = {-EAGAIN, 0};
  send(sock.get(), &reply, sizeof(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Counts the connection against the bounds (those that have not sent their
// Hello yet included) and serves it in a thread of its own, or refuses it.
void admit(vekar::unique_fd sock, bool commands_socket) {
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  if (getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  {
    Admissions& a = admissions();
    std::lock_guard<std::mutex> lock(a.mu);
    if (a.total >= kMaxConnections || a.per_pid[cred.pid] >= kMaxPerProcess) {
      if (a.per_pid[cred.pid] == 0) a.per_pid.erase(cred.pid);
      refuse(std::move(sock));
      return;
    }
    ++a.total;
    ++a.per_pid[cred.pid];
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  auto c = std::make_unique<Connection>(Connection{std::move(sock), cred.pid, commands_socket});
  int rc = pthread_create(&thread, &attr, connection_thread, c.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    c.release();  // the thread's
    return;
  }
  forget(cred.pid);
  refuse(std::move(c->sock));
}

struct Listener {
  int fd;
  bool commands_socket;
};

void* accept_thread(void* arg) {
  const Listener listener = *static_cast<Listener*>(arg);
  delete static_cast<Listener*>(arg);
  // Out of descriptors, a pending connection is taken with the spare one
  // and refused, so that it does not stay pending and wake this loop again.
  vekar::unique_fd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (;;) {
    vekar::unique_fd sock(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (sock.ok()) {
      admit(std::move(sock), listener.commands_socket);
      continue;
    }
    if ((errno == EMFILE || errno == ENFILE) && spare.ok()) {
      spare.reset();
      sock.reset(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (sock.ok()) refuse(std::move(sock));
      spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    } else if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) {
      break;  // no listener any more
    }
  }
  return nullptr;
}

// Binds a socket of `type` at `path` (replacing a stale one) and listens.
int listen_at(const char* path, int type) {
  vekar::unique_fd sock(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!sock.ok()) return -errno;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  unlink(path);
  if (bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(path, 0666) != 0 ||
      listen(sock.get(), 128) != 0) {
    return -errno;
  }
  return sock.release();
}

int start_thread(int listener, bool commands_socket) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  auto* arg = new Listener{listener, commands_socket};
  int rc = pthread_create(&thread, &attr, accept_thread, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete arg;
  return -rc;
}

}  // namespace

HostSockets listen_on_host_sockets() {
  HostSockets out;
  std::string dir(kSocketPath);
  dir.erase(dir.rfind('/'));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    out.error = -errno;
    return out;
  }
  // The commands socket first: a client that finds the stream socket finds
  // both.
  int commands = listen_at(kCommandsSocketPath, SOCK_SEQPACKET);
  if (commands < 0) {
    out.error = commands;
    return out;
  }
  out.commands.reset(commands);
  int stream = listen_at(kSocketPath, SOCK_STREAM);
  if (stream < 0) {
    out.error = stream;
    out.commands.reset();
    return out;
  }
  out.stream.reset(stream);
  return out;
}

int start_accepting(HostSockets sockets) {
  if (int rc = start_thread(sockets.commands.get(), true); rc != 0) return rc;
  sockets.commands.release();  // the accept thread's, for the process's life
  if (int rc = start_thread(sockets.stream.get(), false); rc != 0) return rc;
  sockets.stream.release();
  return 0;
}

}  // namespace emu::host
