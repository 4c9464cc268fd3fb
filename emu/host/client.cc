// Connections of a forwarding process: one Process connection for its life,
// made with its first command, and one Commands connection per thread, so
// that each thread's blocking command blocks on its own in the host. A child
// made by fork drops the copies of its parent's connections and makes its own.
// A command that does not block costs the caller two system calls, one send
// and one receive, where the process's closes are watched (kernel/nodes.h);
// otherwise three, with the descriptor's fstat (the interposer's, which also
// serves the verdict on a DMA buffer the command is issued on).
#include "host/client.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <vekar_base/unique_fd.h>

#include "host/forwarding.h"
#include "host/socket_io.h"
#include "kernel/dispatch.h"
#include "kernel/dmabuf.h"
#include "kernel/interposer.h"

namespace emu::host {
namespace {

std::atomic<bool> g_enabled{false};
// Bumped in a child made by fork: a thread's connection made before it is
// its parent's. Read instead of asking the kernel for the pid every command.
std::atomic<uint64_t> g_fork_generation{0};

// Every connection this process holds, owned here for the fork handler, and
// its Process connection. Never destroyed: threads exit after the process's
// exit handlers ran.
struct Connections {
  std::mutex mu;
  std::vector<vekar::unique_fd> open;
  int process_fd = -1;
};
Connections& connections() {
  static Connections* c = new Connections();
  return *c;
}

void before_fork() { connections().mu.lock(); }
void after_fork_parent() { connections().mu.unlock(); }
void after_fork_child() {
  Connections& c = connections();
  c.open.clear();  // the parent's
  c.process_fd = -1;
  g_fork_generation.fetch_add(1);
  c.mu.unlock();
}

// Keeps a new connection; mu held.
int keep(Connections& c, int fd) {
  c.open.emplace_back(fd);
  return fd;
}

// The Process connection, made once per process: 0 or -errno.
int ensure_process_connection() {
  Connections& c = connections();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.process_fd >= 0) return 0;
  int fd = connect_to_host(ConnectionKind::Process);
  if (fd < 0) return fd;
  c.process_fd = keep(c, fd);
  return 0;
}

// The fork generation (plus one) of this thread's Commands connection, 0
// while it has none: a plain word, which a thread reads before its first
// command without constructing its ThreadConnection (an allocation, and the
// registration of its destructor, during which a signal must not come
// unguarded: see SignalsHeldBack).
thread_local uint64_t t_connected_in = 0;

bool thread_connected() { return t_connected_in == g_fork_generation.load(std::memory_order_relaxed) + 1; }

// This thread's Commands connection, and its buffer for one reply.
struct ThreadConnection {
  int fd = -1;
  uint64_t generation = 0;
  std::vector<uint8_t> reply = std::vector<uint8_t>(sizeof(Reply) + kMaxForwardedBytes + 1);
  ~ThreadConnection() { drop(); }
  void drop() {
    if (fd < 0) return;
    Connections& c = connections();
    std::lock_guard<std::mutex> lock(c.mu);
    // After a fork the child's handler has closed it already.
    if (generation == g_fork_generation.load()) {
      std::erase_if(c.open, [this](const vekar::unique_fd& open) { return open.get() == fd; });
    }
    fd = -1;
    t_connected_in = 0;
  }
  // Made, and made in this process (not a parent's before a fork).
  bool ready() const { return fd >= 0 && generation == g_fork_generation.load(std::memory_order_relaxed); }
  int get() {
    if (ready()) return fd;
    fd = -1;
    if (int rc = ensure_process_connection(); rc != 0) return rc;
    Connections& c = connections();
    // Made under the lock, so that own_descriptors never misses a connection
    // that is being made.
    std::lock_guard<std::mutex> lock(c.mu);
    int sock = connect_to_host(ConnectionKind::Commands);
    if (sock < 0) return sock;
    fd = keep(c, sock);
    generation = g_fork_generation.load();
    t_connected_in = generation + 1;
    return fd;
  }
};
thread_local ThreadConnection t_connection;

// The request's descriptor entries, and the descriptors to pass. One fstat
// per descriptor tells both whether it is open and what it is (the verdict);
// the one of the descriptor the command was issued on is the interposer's.
size_t describe_descriptors(Request& req, const CommandShape& shape, int* pass, const FdIdentity& own) {
  size_t passing = 0;
  for (size_t n = 0; n < shape.named_count; ++n) {
    const int32_t named = shape.named[n];
    bool seen = false;
    for (uint32_t i = 0; i < req.descriptor_count; ++i) seen |= req.descriptors[i].caller_fd == named;
    if (seen || req.descriptor_count == kMaxNamedDescriptors) continue;
    NamedDescriptor& d = req.descriptors[req.descriptor_count++];
    d.caller_fd = named;
    // The descriptor the command was issued on was looked at already, for
    // this command (never a verdict kept from an earlier one).
    d.verdict = named == own.fd ? dma_buf_verdict_of(own) : dma_buf_verdict(named);
    d.passed = d.verdict != -EBADF ? 1 : 0;  // -EBADF: not open here
    if (d.passed) pass[passing++] = named;
  }
  return passing;
}

int send_cancel(int sock) {
  Request cancel = {};
  cancel.kind = RequestKind::Cancel;
  return send_message(sock, &cancel, sizeof(cancel));
}

// Waits for the Reply. A signal without SA_RESTART cancels the command; the
// Reply still comes (-EINTR, or the result if the command had completed).
int await_reply(int sock, std::vector<uint8_t>& reply, size_t* got) {
  int rc = recv_message(sock, reply.data(), reply.size(), got, true);
  if (rc != -EINTR) return rc;
  if (int err = send_cancel(sock); err != 0) return err;
  return recv_message(sock, reply.data(), reply.size(), got, false);
}

// A thread's first command makes its connections (and the process's) before
// it is sent: several system calls, some of which wait for the host, and
// user-space work between them. A signal that came meanwhile came during the
// command, as it would during a driver's command, and must end the
// command's wait. So the signals are held back from the connections' start
// until the request is sent, and those that came are then looked at: one
// whose handler was installed without SA_RESTART makes the command cancelled
// (a Cancel right behind the request: a command that blocks ends with EINTR
// at once, one that does not is served as it comes). The Reply is then
// awaited with the thread's own mask put back atomically for the wait
// (wait_readable), so that a signal between the look and the wait is not
// lost either; their handlers run then. Faults
// and abort are never held back; a signal whose default ends the process
// ends it once let through (the connections take a few host round trips).
class SignalsHeldBack {
 public:
  SignalsHeldBack() {
    sigset_t all;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~SignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

  // Waits until the socket has a message to read, with the thread's own
  // signal mask in force during the wait only (ppoll's atomic change of the
  // mask, so that no signal falls between a look at the pending ones and the
  // wait): 0, or -EINTR when a signal's handler ran meanwhile, which ends
  // the command's wait. Only where no handler has SA_RESTART (ppoll cannot
  // tell which handler ran; a restarting one must not end the wait): 1 when
  // one has, and nothing was waited for.
  int wait_readable(int sock) const {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&before_, sig) == 1) continue;
      struct sigaction sa;
      if (sigaction(sig, nullptr, &sa) != 0) continue;
      const bool handled = (sa.sa_flags & SA_SIGINFO) != 0 || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
      if (handled && (sa.sa_flags & SA_RESTART) != 0) return 1;
    }
    struct pollfd p = {sock, POLLIN, 0};
    for (;;) {
      const int n = ppoll(&p, 1, nullptr, &before_);
      if (n >= 0) return 0;
      if (errno == EINTR) return -EINTR;
      if (errno != EAGAIN) return 0;  // the receive that follows reports it
    }
  }

  // Whether a signal held back here (not one the thread held already) has a
  // handler installed without SA_RESTART.
  bool interrupting_signal_came() const {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&pending, sig) != 1 || sigismember(&before_, sig) == 1) continue;
      struct sigaction sa;
      if (sigaction(sig, nullptr, &sa) != 0) continue;
      const bool handled = (sa.sa_flags & SA_SIGINFO) != 0 || (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
      if (handled && (sa.sa_flags & SA_RESTART) == 0) return true;
    }
    return false;
  }

 private:
  sigset_t before_;
};

// Sends one command: one message (the request, its bytes and descriptors).
// 0 or the connection's -errno.
int send_request(ThreadConnection& conn, const CommandShape& shape, Device device, int fd, const FdIdentity& own,
                 uint32_t code, void* arg) {
  Request req = {};
  req.kind = RequestKind::Command;
  req.code = code;
  req.device = static_cast<uint32_t>(device);
  req.has_record = arg != nullptr ? 1 : 0;
  req.fd = fd;
  req.byte_count = static_cast<uint32_t>(shape.byte_count);
  int pass[kMaxNamedDescriptors];
  const size_t passing = describe_descriptors(req, shape, pass, own);
  // Sent from where the bytes lie: the request, then the caller's record.
  struct iovec parts[3] = {{&req, sizeof(req)}};
  size_t count = 1;
  for (const std::span<const uint8_t>& part : shape.parts) {
    if (!part.empty()) parts[count++] = {const_cast<uint8_t*>(part.data()), part.size()};
  }
  return send_message(conn.fd, parts, count, pass, passing);
}

// Takes the command's Reply: 0 with the driver's answer in *result, or the
// connection's own failure (-errno), which is never confused with a driver's
// answer such as -ECONNRESET after an SP restart.
int take_reply(ThreadConnection& conn, const CommandShape& shape, void* arg, int* result) {
  size_t got = 0;
  if (int rc = await_reply(conn.fd, conn.reply, &got); rc != 0) return rc;
  Reply reply;
  if (got < sizeof(reply)) return -EPROTO;
  memcpy(&reply, conn.reply.data(), sizeof(reply));
  if (reply.byte_count > shape.reply_room || got != sizeof(reply) + reply.byte_count) return -EPROTO;
  if (reply.byte_count != 0) memcpy(arg, conn.reply.data() + sizeof(reply), reply.byte_count);
  *result = reply.result;
  return 0;
}

}  // namespace

std::vector<int> own_descriptors() {
  std::vector<int> fds;
  if (!g_enabled.load(std::memory_order_relaxed)) return fds;
  Connections& c = connections();
  std::lock_guard<std::mutex> lock(c.mu);
  for (const vekar::unique_fd& open : c.open) fds.push_back(open.get());
  std::sort(fds.begin(), fds.end());
  return fds;
}

void enable_forwarding() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  g_enabled = true;
  set_command_forwarder(forward_command);
}

bool forwarding_enabled() { return g_enabled.load(std::memory_order_relaxed); }

int forward_command(Device device, const FdIdentity& own, uint32_t code, void* arg) {
  std::optional<SignalsHeldBack> held;
  if (!thread_connected()) held.emplace();  // first, before anything of the thread's connection
  const int fd = own.fd;
  const int saved = errno;
  const CommandShape shape = shape_of(device, fd, code, arg);
  int result = 0;
  int rc = 0;
  ThreadConnection& conn = t_connection;
  if (shape.byte_count > kMaxForwardedBytes) {
    rc = -EPROTO;
  } else if (!held) {
    rc = send_request(conn, shape, device, fd, own, code, arg);
  } else {
    const int sock = conn.get();
    if (sock < 0) {
      errno = saved;
      return sock == -EAGAIN ? -EAGAIN : -EIO;  // refused (too many connections), or no host
    }
    rc = send_request(conn, shape, device, fd, own, code, arg);
    if (rc == 0 && held->interrupting_signal_came()) {
      rc = send_cancel(conn.fd);
    } else if (rc == 0 && held->wait_readable(conn.fd) == -EINTR) {
      rc = send_cancel(conn.fd);
    }
  }
  held.reset();  // what came meanwhile is handled now, before the Reply is awaited
  if (rc == 0) rc = take_reply(conn, shape, arg, &result);
  if (rc != 0) {
    // A broken connection or a reply out of bounds: the host cannot be
    // trusted on this connection any more; the next command makes a new one.
    conn.drop();
    rc = -EIO;
  } else {
    rc = result;
  }
  errno = saved;
  return rc;
}

}  // namespace emu::host
