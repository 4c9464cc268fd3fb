// What the host makes of a request it cannot trust:
//   - a message shorter than a Request: the connection closes;
//   - an unknown kind, more bytes announced than any command takes, or a
//     message whose length is not the Request and the bytes it announces:
//     -EINVAL, and the connection closes (its framing is lost);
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
#include <sys/uio.h>

#include <span>
#include <vector>

#include <vekar_base/unique_fd.h>

#include "host/forwarding.h"
#include "host/socket_io.h"
#include "kernel/dispatch.h"
#include "kernel/release.h"
#include "kernel/waits.h"

namespace emu::host {
namespace {

bool known_verdict(int32_t v) { return v == 0 || v == -EBADF || v == -EINVAL || v == -EACCES; }

// The descriptors the request names, with the passed copies in entry order;
// false when they do not match what came.
bool take_descriptors(const Request& req, const std::vector<vekar::unique_fd>& fds,
                      std::vector<PassedDescriptor>* out) {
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
      p.fd = fds[next++].get();
    }
    out->push_back(p);
  }
  return next == fds.size();
}

bool known_device(uint32_t device) {
  return device == static_cast<uint32_t>(Device::Control) || device == static_cast<uint32_t>(Device::Utils) ||
         device == static_cast<uint32_t>(Device::DmaBuf);
}

// The connection's buffers, kept for its life (their memory reused from
// command to command): one message in, the descriptors that came with it,
// and what the reply carries.
struct Frames {
  // One byte more than the largest request, so that a longer one shows.
  alignas(Request) uint8_t in[sizeof(Request) + kMaxForwardedBytes + 1];
  std::vector<vekar::unique_fd> fds;
  std::vector<PassedDescriptor> passed;
  std::vector<uint8_t> reply;
};

// The Reply and its bytes, sent from where they lie.
int answer(int sock, Frames& f, int result) {
  Reply reply = {result, static_cast<uint32_t>(f.reply.size())};
  const struct iovec parts[2] = {{&reply, sizeof(reply)}, {f.reply.data(), f.reply.size()}};
  return send_message(sock, parts, f.reply.empty() ? 1 : 2);
}

// Serves one request that came whole. False when the connection is to close.
bool serve_request(int sock, uint64_t process, int32_t pid, int32_t tid, const std::atomic<bool>& live, Frames& f,
                   size_t got, int received) {
  Request req;
  memcpy(&req, f.in, sizeof(req));
  if (received == 0 && req.kind == RequestKind::Cancel && got == sizeof(req)) return true;  // its command had ended
  f.reply.clear();
  if (req.kind != RequestKind::Command || req.byte_count > kMaxForwardedBytes ||
      got != sizeof(req) + req.byte_count) {
    answer(sock, f, -EINVAL);
    return false;
  }
  f.passed.clear();
  int result;
  if (received != 0 || !known_device(req.device) || !take_descriptors(req, f.fds, &f.passed)) {
    result = -EINVAL;
  } else {
    const Caller caller{process, &f.passed, pid, tid};
    result = dispatch_forwarded(caller, static_cast<Device>(req.device), req.fd, req.code, req.has_record != 0,
                                std::span<const uint8_t>(f.in + sizeof(req), req.byte_count), &f.reply);
    // A process that went while its command ran: what the command took
    // came after the release, and goes the same way.
    if (!live.load()) release_process(process);
  }
  return answer(sock, f, result) == 0;  // the peer is gone: nobody to tell
}

}  // namespace

void serve_commands(int sock, uint64_t process, const std::atomic<bool>& live, int32_t pid, int32_t tid) {
  // The connection's bytes or hang-up interrupt its command's waits, for
  // the connection's life.
  if (set_thread_cancel_socket(sock) != 0) return;
  Frames f;
  for (;;) {
    size_t got = 0;
    const int rc = recv_message(sock, f.in, sizeof(f.in), &got, false, &f.fds, kMaxNamedDescriptors);
    if (rc == -EMSGSIZE) {
      f.reply.clear();
      answer(sock, f, -EINVAL);
      break;
    }
    if ((rc != 0 && rc != -EPROTO) || got < sizeof(Request)) break;
    const bool go_on = serve_request(sock, process, pid, tid, live, f, got, rc);
    f.fds.clear();  // this process's copies close once their command is done
    if (!go_on) break;
  }
  set_thread_cancel_socket(-1);
}

}  // namespace emu::host
