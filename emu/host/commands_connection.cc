// What the host makes of a request it cannot trust:
//   - a header that does not arrive whole, an unknown kind, or more bytes
//     announced than any command takes: -EINVAL, and the connection closes
//     (its framing is lost);
//   - bytes that are not what the driver's copy-in takes, an unknown device,
//     too many named descriptors, a verdict no driver gives, or a number of
//     passed descriptors that is not the number marked passed: -EINVAL, the
//     passed descriptors closed, and the next request is served;
//   - a passed descriptor that is no regular file where a DMA buffer is
//     needed: -EINVAL from the driver (kernel/dmabuf.h);
//   - a peer gone before its reply: the reply is dropped.
// Meanwhile every other connection is served as before.
#include "host/commands_connection.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "host/cancel_watch.h"
#include "host/forwarding.h"
#include "host/server.h"
#include "host/socket_io.h"
#include "kernel/dispatch.h"
#include "kernel/release.h"
#include "kernel/waits.h"

namespace emu::host {
namespace {

bool known_verdict(int32_t v) { return v == 0 || v == -EBADF || v == -EINVAL || v == -EACCES; }

// The descriptors the request names, with the passed copies in entry order;
// false when they do not match what came.
bool take_descriptors(const Request& req, const std::vector<int>& fds, std::vector<PassedDescriptor>* out) {
  if (req.descriptor_count > kMaxNamedDescriptors) return false;
  size_t next = 0;
  for (uint32_t i = 0; i < req.descriptor_count; ++i) {
    const NamedDescriptor& d = req.descriptors[i];
    if (!known_verdict(d.verdict) || d.passed > 1 || (d.passed == 1 && d.verdict == -EBADF)) return false;
    PassedDescriptor p;
    p.caller_fd = d.caller_fd;
    p.verdict = d.verdict;
    if (d.passed == 1) {
      if (next == fds.size()) return false;
      p.fd = fds[next++];
    }
    out->push_back(p);
  }
  return next == fds.size();
}

bool known_device(uint32_t device) {
  return device == static_cast<uint32_t>(Device::Control) || device == static_cast<uint32_t>(Device::Utils) ||
         device == static_cast<uint32_t>(Device::DmaBuf);
}

int answer(int sock, int result, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> frame(sizeof(Reply) + bytes.size());
  const Reply reply = {result, static_cast<uint32_t>(bytes.size())};
  memcpy(frame.data(), &reply, sizeof(reply));
  if (!bytes.empty()) memcpy(frame.data() + sizeof(reply), bytes.data(), bytes.size());
  return send_all(sock, frame.data(), frame.size());
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) close(fd);
}

}  // namespace

void serve_commands(int sock, uint64_t process) {
  std::atomic<bool> interrupted{false};
  set_thread_interrupt_flag(&interrupted);
  for (;;) {
    Request req;
    std::vector<int> fds;
    int rc = recv_all(sock, &req, sizeof(req), false, &fds, kMaxNamedDescriptors);
    if (rc != 0 && rc != -EPROTO) {
      close_all(fds);
      break;
    }
    if (rc == 0 && req.kind == RequestKind::Cancel) {  // its command had ended already
      close_all(fds);
      continue;
    }
    if (req.kind != RequestKind::Command || req.byte_count > kMaxForwardedBytes) {
      close_all(fds);
      answer(sock, -EINVAL, {});
      break;
    }
    std::vector<uint8_t> bytes(req.byte_count);
    if (recv_all(sock, bytes.data(), bytes.size(), false) != 0) {
      close_all(fds);
      break;
    }
    std::vector<PassedDescriptor> passed;
    std::vector<uint8_t> reply;
    int result;
    if (rc != 0 || !known_device(req.device) || !take_descriptors(req, fds, &passed)) {
      result = -EINVAL;
    } else {
      const Caller caller{process, &passed};
      const uint64_t token = CancelWatch::watch(sock, &interrupted);
      result = dispatch_forwarded(caller, static_cast<Device>(req.device), req.fd, req.code, req.has_record != 0,
                                  bytes, &reply);
      if (token != 0) CancelWatch::unwatch(sock, token);
      // A process that went while its command ran: what the command took
      // came after the release, and goes the same way.
      if (!process_is_live(process)) release_process(process);
    }
    close_all(fds);
    if (answer(sock, result, reply) != 0) break;  // the peer is gone: nobody to tell
  }
  set_thread_interrupt_flag(nullptr);
}

}  // namespace emu::host
