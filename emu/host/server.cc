// Admission of the host's connections (bounds, the peer's process from its
// credentials, the Hello) and the Process connections: a process is known
// while one of its Process connections is open; when the last closes, the
// driver releases what the process held.
#include "host/server.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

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
    if (k.connections++ == 0) k.key = ++a.last_key;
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
      a.processes.erase(it);
      gone = true;
    }
  }
  if (gone) release_process(key);
}

void serve(int sock, pid_t pid) {
  Hello hello;
  if (recv_all(sock, &hello, sizeof(hello), false) != 0) return;
  if (hello.magic != kHelloMagic || hello.version != kProtocolVersion) {
    answer_hello(sock, -EPROTO);
    return;
  }
  switch (hello.kind) {
    case ConnectionKind::Process:
      serve_process(sock, pid);
      return;
    case ConnectionKind::Commands: {
      uint64_t key = 0;
      {
        Admissions& a = admissions();
    std::lock_guard<std::mutex> lock(a.mu);
        auto it = a.processes.find(pid);
        if (it != a.processes.end()) key = it->second.key;
      }
      if (key == 0) {
        answer_hello(sock, -ESRCH);
        return;
      }
      answer_hello(sock, 0);
      serve_commands(sock, key);
      return;
    }
    case ConnectionKind::Ctl:
      serve_ctl(sock);
      return;
  }
  answer_hello(sock, -EPROTO);
}

struct Connection {
  int sock;
  pid_t pid;
};

void* connection_thread(void* arg) {
  Connection c = *static_cast<Connection*>(arg);
  delete static_cast<Connection*>(arg);
  serve(c.sock, c.pid);
  close(c.sock);
  Admissions& a = admissions();
    std::lock_guard<std::mutex> lock(a.mu);
  --a.total;
  if (--a.per_pid[c.pid] == 0) a.per_pid.erase(c.pid);
  return nullptr;
}

void refuse(int sock) {
  const HelloReply reply = {-EAGAIN, 0};
  send(sock, &reply, sizeof(reply), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(sock);
}

void admit(int sock) {
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    close(sock);
    return;
  }
  {
    Admissions& a = admissions();
    std::lock_guard<std::mutex> lock(a.mu);
    if (a.total >= kMaxConnections || a.per_pid[cred.pid] >= kMaxPerProcess) {
      if (a.per_pid[cred.pid] == 0) a.per_pid.erase(cred.pid);
      refuse(sock);
      return;
    }
    ++a.total;
    ++a.per_pid[cred.pid];
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  auto* c = new Connection{sock, cred.pid};
  int rc = pthread_create(&thread, &attr, connection_thread, c);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete c;
    {
      Admissions& a = admissions();
    std::lock_guard<std::mutex> lock(a.mu);
      --a.total;
      if (--a.per_pid[cred.pid] == 0) a.per_pid.erase(cred.pid);
    }
    refuse(sock);
  }
}

void* accept_thread(void* arg) {
  const int listener = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  // Out of descriptors, a pending connection is taken with the spare one
  // and refused, so that it does not stay pending and wake this loop again.
  int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (;;) {
    int sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock >= 0) {
      admit(sock);
      continue;
    }
    if ((errno == EMFILE || errno == ENFILE) && spare >= 0) {
      close(spare);
      sock = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock >= 0) refuse(sock);
      spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) {
      break;  // no listener any more
    }
  }
  return nullptr;
}

}  // namespace

bool process_is_live(uint64_t process) {
  Admissions& a = admissions();
  std::lock_guard<std::mutex> lock(a.mu);
  for (const auto& [pid, known] : a.processes) {
    if (known.key == process) return true;
  }
  return false;
}

int listen_on_host_socket() {
  std::string dir(kSocketPath);
  dir.erase(dir.rfind('/'));
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -errno;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, kSocketPath, sizeof(addr.sun_path) - 1);
  unlink(kSocketPath);
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(kSocketPath, 0666) != 0 ||
      listen(sock, 128) != 0) {
    int err = -errno;
    close(sock);
    return err;
  }
  return sock;
}

int start_accepting(int listener) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, accept_thread, reinterpret_cast<void*>(static_cast<intptr_t>(listener)));
  pthread_attr_destroy(&attr);
  return -rc;
}

}  // namespace emu::host
