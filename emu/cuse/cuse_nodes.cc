// The three nodes' requests. An ioctl comes from the kernel with no bytes
// (CUSE_UNRESTRICTED_IOCTL: the kernel does not know the records), and the
// host asks it again for exactly what the driver's copy-in takes from the
// caller, as a driver's copy_from_user would: first the command's record,
// then, knowing its sizes and addresses, the record with the payload that
// follows it and a table elsewhere in the caller's memory (the firmware-CMAC
// record's address), with room for what copy-out writes back. The command is
// then served by the host's driver for the calling process (from the
// request's thread id), with the descriptors it names taken from that
// process. A signal to the caller reaches the host as the kernel's interrupt
// of the request, and ends the command's wait with -EINTR.
#include "cuse/cuse_nodes.h"

#define FUSE_USE_VERSION 312
#include <cuse_lowlevel.h>
#include <errno.h>
#include <fuse_lowlevel.h>
#include <linux/ioctl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "cuse/callers.h"
#include "host/forwarding.h"
#include "kernel/dispatch.h"
#include "kernel/release.h"
#include "kernel/waits.h"

namespace emu::cuse {
namespace {

struct Node {
  const char* dev_name;  // DEVNAME= of the kernel's device
  unsigned minor;
  bool has_commands;  // /dev/sp_kernel takes none
  Device device;
};

Node g_nodes[3] = {
    {"DEVNAME=vekar", kMinors[0], true, Device::Control},
    {"DEVNAME=sp_kernel", kMinors[1], false, Device::Control},
    {"DEVNAME=tevo_utils", kMinors[2], true, Device::Utils},
};

// The kernel's devices made so far.
struct Ready {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
Ready& ready() {
  static Ready* r = new Ready();
  return *r;
}

std::atomic<uint64_t> g_last_open{0};

// The open files' number in the driver's eyes (where a process's command
// names its descriptor).
int driver_fd_of(uint64_t open_file) { return static_cast<int>(open_file % 0x40000000u); }

// Per open file, the processes whose commands came through it (a file
// outlives its opener when a forked child holds it): what the driver keeps
// for each is dropped when the kernel releases the file.
struct OpenFiles {
  std::mutex mu;
  std::map<uint64_t, std::set<uint64_t>> users;
};
OpenFiles& open_files() {
  static OpenFiles* o = new OpenFiles();
  return *o;
}

void note_user(uint64_t open_file, uint64_t process) {
  OpenFiles& o = open_files();
  std::lock_guard<std::mutex> lock(o.mu);
  o.users[open_file].insert(process);
}

// A request thread's way to hear of its caller's signal: the kernel's
// interrupt writes a byte to `wake`; `cancel` is the thread's cancel socket
// (kernel/waits.h), polled by the command's waits. Never freed: the
// interrupt of a request may come from another thread while this one ends.
struct ThreadLink {
  vekar::unique_fd cancel, wake;
  std::mutex mu;
  fuse_req_t current = nullptr;
};

ThreadLink* thread_link() {
  thread_local ThreadLink* link = nullptr;
  if (link != nullptr) return link;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  auto* l = new ThreadLink();
  l->cancel.reset(pair[0]);
  l->wake.reset(pair[1]);
  if (set_thread_cancel_socket(l->cancel.get()) != 0) {
    delete l;
    return nullptr;
  }
  link = l;
  return link;
}

void on_interrupt(fuse_req_t req, void* data) {
  auto* link = static_cast<ThreadLink*>(data);
  std::lock_guard<std::mutex> lock(link->mu);
  if (link->current != req) return;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = send(link->wake.get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Arms the request's interrupt for this thread's waits; the bytes of an
// earlier request's interrupt are dropped first.
void arm(ThreadLink* link, fuse_req_t req) {
  char sink[64];
  while (recv(link->cancel.get(), sink, sizeof(sink), MSG_DONTWAIT) > 0) {
  }
  {
    std::lock_guard<std::mutex> lock(link->mu);
    link->current = req;
  }
  fuse_req_interrupt_func(req, on_interrupt, link);
}

void disarm(ThreadLink* link) {
  std::lock_guard<std::mutex> lock(link->mu);
  link->current = nullptr;
}

void on_open(fuse_req_t req, struct fuse_file_info* fi) {
  // The open file's own number: what the driver keeps per descriptor is kept
  // per open file, as a kernel keeps it per struct file.
  fi->fh = ++g_last_open;
  fi->nonseekable = 1;
  fuse_reply_open(req, fi);
}

// The kernel's last reference to the open file is gone (every descriptor of
// it closed, in every process that shared it).
void on_release(fuse_req_t req, struct fuse_file_info* fi) {
  std::set<uint64_t> users;
  {
    OpenFiles& o = open_files();
    std::lock_guard<std::mutex> lock(o.mu);
    auto it = o.users.find(fi->fh);
    if (it != o.users.end()) {
      users = std::move(it->second);
      o.users.erase(it);
    }
  }
  for (uint64_t process : users) release_open_file(process, driver_fd_of(fi->fh));
  fuse_reply_err(req, 0);
}

// Serves the command with the bytes copy-in took.
void serve(fuse_req_t req, const Node& node, uint32_t code, bool has_record, uint64_t open_file,
           std::span<const uint8_t> bytes, size_t out_room, const CommandShape& shape) {
  CallerProcess process;
  if (int rc = caller_of(fuse_req_ctx(req)->pid, &process); rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  std::vector<vekar::unique_fd> taken;
  std::vector<PassedDescriptor> passed;
  for (size_t i = 0; i < shape.named_count; ++i) {
    PassedDescriptor p;
    p.caller_fd = shape.named[i];
    vekar::unique_fd mine = take_descriptor(process, p.caller_fd);
    p.fd = mine.get();
    p.verdict = mine.ok() ? buffer_verdict(mine.get()) : -EBADF;
    passed.push_back(p);
    taken.push_back(std::move(mine));
  }
  note_user(open_file, process.key);
  // The log names the caller as the kernel did: its process and thread.
  const Caller caller{process.key, &passed, process.pid, static_cast<int32_t>(fuse_req_ctx(req)->pid)};
  ThreadLink* link = thread_link();
  if (link == nullptr) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  arm(link, req);
  std::vector<uint8_t> reply;
  const int rc = dispatch_forwarded(caller, node.device, driver_fd_of(open_file), code,
                                    has_record, bytes, &reply);
  disarm(link);
  release_if_gone(process);
  if (reply.size() > out_room) reply.resize(out_room);
  if (rc < 0 && reply.empty()) {
    fuse_reply_err(req, -rc);
  } else {
    fuse_reply_ioctl(req, rc, reply.data(), reply.size());
  }
}

void on_ioctl(fuse_req_t req, int cmd, void* arg, struct fuse_file_info* fi, unsigned int flags,
              const void* in_buf, size_t in_bufsz, size_t out_bufsz) {
  const Node& node = *static_cast<const Node*>(fuse_req_userdata(req));
  if (!node.has_commands) {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  (void)flags;  // a 32-bit caller's records are the same bytes
  const auto code = static_cast<uint32_t>(cmd);
  const auto user = reinterpret_cast<uintptr_t>(arg);
  const bool has_record = arg != nullptr;
  // What the command takes, as far as the bytes that came so far tell: its
  // record first, zeros where nothing came yet.
  alignas(8) uint8_t head[host::kMaxForwardedBytes] = {};
  const size_t header = _IOC_SIZE(code);
  const size_t came = std::min({in_bufsz, header, sizeof(head)});
  if (came != 0) memcpy(head, in_buf, came);
  CommandShape shape = shape_of(node.device, -1, code, has_record ? head : nullptr);
  if (shape.byte_count == 0) {  // no record (or unknown): the driver answers
    serve(req, node, code, has_record, fi->fh, {}, 0, shape);
    return;
  }
  if (in_bufsz < header) {
    const struct iovec record = {arg, header};
    fuse_reply_ioctl_retry(req, &record, 1, nullptr, 0);
    return;
  }
  if (in_bufsz == shape.byte_count && out_bufsz == shape.reply_room) {
    serve(req, node, code, has_record, fi->fh,
          std::span<const uint8_t>(static_cast<const uint8_t*>(in_buf), in_bufsz), out_bufsz, shape);
    return;
  }
  if (shape.byte_count > host::kMaxForwardedBytes) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  struct iovec in[2];
  size_t in_count = 0;
  in[in_count++] = {arg, shape.parts[0].size()};
  if (!shape.parts[1].empty()) {
    in[in_count++] = {const_cast<uint8_t*>(shape.parts[1].data()), shape.parts[1].size()};
  }
  const struct iovec out = {reinterpret_cast<void*>(user), shape.reply_room};
  fuse_reply_ioctl_retry(req, in, in_count, &out, shape.reply_room != 0 ? 1 : 0);
}

void on_init_done(void*) {
  Ready& r = ready();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.count;
  r.cv.notify_all();
}

const struct cuse_lowlevel_ops kOps = [] {
  struct cuse_lowlevel_ops ops = {};
  ops.init_done = on_init_done;
  ops.open = on_open;
  ops.release = on_release;
  ops.ioctl = on_ioctl;
  return ops;
}();

void* loop(void* arg) {
  auto* se = static_cast<struct fuse_session*>(arg);
  struct fuse_loop_config* config = fuse_loop_cfg_create();
  // A blocked command holds its thread: enough of them for every waiter,
  // kept rather than ended when idle.
  fuse_loop_cfg_set_max_threads(config, 512);
  fuse_loop_cfg_set_idle_threads(config, 512);
  fuse_session_loop_mt(se, config);
  fuse_loop_cfg_destroy(config);
  return nullptr;
}

int start(Node& node, int cuse_fd) {
  const char* info[] = {node.dev_name};
  struct cuse_info ci = {};
  ci.dev_major = kMajor;
  ci.dev_minor = node.minor;
  ci.dev_info_argc = 1;
  ci.dev_info_argv = info;
  ci.flags = CUSE_UNRESTRICTED_IOCTL;
  char* argv[] = {const_cast<char*>("vekar-emu"), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(1, argv);
  struct fuse_session* se = cuse_lowlevel_new(&args, &ci, &kOps, &node);
  if (se == nullptr) return -ENOMEM;
  char mount[32];
  snprintf(mount, sizeof(mount), "/dev/fd/%d", cuse_fd);
  if (fuse_session_mount(se, mount) != 0) return -EIO;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, loop, se);
  pthread_attr_destroy(&attr);
  return -rc;
}

}  // namespace

int serve_nodes(const std::array<int, 3>& cuse_fds) {
  for (size_t i = 0; i < 3; ++i) {
    if (int rc = start(g_nodes[i], cuse_fds[i]); rc != 0) return rc;
  }
  Ready& r = ready();
  std::unique_lock<std::mutex> lock(r.mu);
  if (!r.cv.wait_for(lock, std::chrono::seconds(10), [&r] { return r.count == 3; })) return -ETIMEDOUT;
  return 0;
}

}  // namespace emu::cuse
