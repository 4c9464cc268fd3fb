// Connections of a forwarding process: one Process connection for its life,
// made with its first command, and one Commands connection per thread, so
// that each thread's blocking command blocks on its own in the host. A child
// made by fork drops the copies of its parent's connections and makes its own.
#include "host/client.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "host/forwarding.h"
#include "host/socket_io.h"
#include "kernel/dispatch.h"
#include "kernel/dmabuf.h"
#include "kernel/interposer.h"

namespace emu::host {
namespace {

std::atomic<bool> g_enabled{false};

// Every connection this process holds, for the fork handler, and its
// Process connection. Never destroyed: threads exit after the process's
// exit handlers ran.
struct Connections {
  std::mutex mu;
  std::vector<int> open;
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
  for (int fd : c.open) close(fd);
  c.open.clear();
  c.process_fd = -1;
  c.mu.unlock();
}

// The Process connection, made once per process: 0 or -errno.
int ensure_process_connection() {
  Connections& c = connections();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.process_fd >= 0) return 0;
  int fd = connect_to_host(ConnectionKind::Process);
  if (fd < 0) return fd;
  c.process_fd = fd;
  c.open.push_back(fd);
  return 0;
}

// This thread's Commands connection.
struct ThreadConnection {
  int fd = -1;
  pid_t owner = 0;
  ~ThreadConnection() { drop(); }
  void drop() {
    if (fd < 0) return;
    Connections& c = connections();
    std::lock_guard<std::mutex> lock(c.mu);
    // After a fork the child's handler has closed it already.
    if (owner == getpid()) {
      close(fd);
      std::erase(c.open, fd);
    }
    fd = -1;
  }
  int get() {
    if (fd >= 0 && owner == getpid()) return fd;
    fd = -1;
    if (int rc = ensure_process_connection(); rc != 0) return rc;
    int sock = connect_to_host(ConnectionKind::Commands);
    if (sock < 0) return sock;
    Connections& c = connections();
    std::lock_guard<std::mutex> lock(c.mu);
    fd = sock;
    owner = getpid();
    c.open.push_back(sock);
    return fd;
  }
};
thread_local ThreadConnection t_connection;

// The request for a command, with the descriptors to pass.
void describe_descriptors(Request& req, const CommandShape& shape, std::vector<int>* pass) {
  for (size_t n = 0; n < shape.named_count; ++n) {
    const int32_t named = shape.named[n];
    bool seen = false;
    for (uint32_t i = 0; i < req.descriptor_count; ++i) seen |= req.descriptors[i].caller_fd == named;
    if (seen || req.descriptor_count == kMaxNamedDescriptors) continue;
    NamedDescriptor& d = req.descriptors[req.descriptor_count++];
    d.caller_fd = named;
    d.verdict = dma_buf_verdict(named);
    struct stat st;
    d.passed = named >= 0 && fstat(named, &st) == 0 ? 1 : 0;
    if (d.passed) pass->push_back(named);
  }
}

// Waits for the Reply. A signal without SA_RESTART cancels the command; the
// Reply still comes (-EINTR, or the result if the command had completed).
int await_reply(int sock, Reply* reply) {
  int rc = recv_all(sock, reply, sizeof(*reply), true);
  if (rc != -EINTR) return rc;
  Request cancel = {};
  cancel.kind = RequestKind::Cancel;
  if (int err = send_all(sock, &cancel, sizeof(cancel)); err != 0) return err;
  return recv_all(sock, reply, sizeof(*reply), false);
}

// Forwards one command: 0 with the driver's answer in *result, or the
// connection's own failure (-errno), which is never confused with a driver's
// answer such as -ECONNRESET after an SP restart.
int exchange(int sock, Device device, int fd, uint32_t code, void* arg, int* result) {
  const CommandShape shape = shape_of(device, fd, code, arg);
  const std::vector<uint8_t>& bytes = shape.bytes;
  Request req = {};
  req.kind = RequestKind::Command;
  req.code = code;
  req.device = static_cast<uint32_t>(device);
  req.has_record = arg != nullptr ? 1 : 0;
  req.fd = fd;
  req.byte_count = static_cast<uint32_t>(bytes.size());
  std::vector<int> pass;
  describe_descriptors(req, shape, &pass);
  std::vector<uint8_t> frame(sizeof(req) + bytes.size());
  memcpy(frame.data(), &req, sizeof(req));
  if (!bytes.empty()) memcpy(frame.data() + sizeof(req), bytes.data(), bytes.size());
  if (int rc = send_all(sock, frame.data(), frame.size(), pass); rc != 0) return rc;
  Reply reply;
  if (int rc = await_reply(sock, &reply); rc != 0) return rc;
  if (reply.byte_count > shape.reply_room || reply.byte_count > kMaxForwardedBytes) return -EPROTO;
  std::vector<uint8_t> out(reply.byte_count);
  if (int rc = recv_all(sock, out.data(), out.size(), false); rc != 0) return rc;
  if (!out.empty()) memcpy(arg, out.data(), out.size());
  *result = reply.result;
  return 0;
}

}  // namespace

void enable_forwarding() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  g_enabled = true;
  set_command_forwarder(forward_command);
}

bool forwarding_enabled() { return g_enabled.load(std::memory_order_relaxed); }

int forward_command(Device device, int fd, uint32_t code, void* arg) {
  const int saved = errno;
  int sock = t_connection.get();
  int result = 0;
  int rc;
  if (sock < 0) {
    rc = sock == -EAGAIN ? -EAGAIN : -EIO;  // refused (too many connections), or no host
  } else if (int err = exchange(sock, device, fd, code, arg, &result); err != 0) {
    // A broken connection or a reply out of bounds: the host cannot be
    // trusted on this connection any more; the next command makes a new one.
    t_connection.drop();
    rc = -EIO;
  } else {
    rc = result;
  }
  errno = saved;
  return rc;
}

}  // namespace emu::host
