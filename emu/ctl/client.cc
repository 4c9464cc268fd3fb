// The client end of a ctl connection (`vekar-emu ctl`).
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <string>

#include "emu/ctl.h"
#include "ctl/wire.h"
#include "host/forwarding.h"
#include "host/host_socket.h"
#include "host/socket_io.h"

namespace emu::ctl {
namespace {

Result broken(int err) {
  Result r{kFailed, {}, {}};
  if (err == ECONNRESET || err == EPIPE) {
    // The host ends with the sandbox, and the sandbox with its command.
    r.err = "vekar-emu ctl: the emulator host went away before it answered: the sandbox's command has ended, "
            "and its sandbox and SP with it\n";
    return r;
  }
  r.err = std::string("vekar-emu ctl: the connection to the emulator host failed: ") + strerror(err) + "\n";
  return r;
}

}  // namespace

int connect_host() { return host::connect_to_host(host::ConnectionKind::Ctl); }

Result call(int fd, const std::vector<std::string>& args) {
  std::string block;
  for (const std::string& a : args) block += a + '\0';
  if (args.empty() || args.size() > kMaxCtlArgs || block.size() > kMaxCtlArgBytes) {
    Result r{kUsage, {}, {}};
    r.err = "vekar-emu ctl: too many or too long arguments\n";
    return r;
  }
  const CtlRequest req{static_cast<uint32_t>(args.size()), static_cast<uint32_t>(block.size())};
  int sent = host::send_all(fd, &req, sizeof(req));
  if (sent == 0) sent = host::send_all(fd, block.data(), block.size());
  // A host that refuses the connection (too many of them, a Hello it does not
  // take) answers with a HelloReply, whose status is negative, and closes it,
  // maybe before the request was sent.
  CtlReply reply;
  static_assert(sizeof(host::HelloReply) <= sizeof(reply) && offsetof(CtlReply, status) == 0);
  auto* bytes = reinterpret_cast<uint8_t*>(&reply);
  if (int rc = host::recv_all(fd, bytes, sizeof(host::HelloReply), false); rc != 0) {
    return broken(sent != 0 ? -sent : -rc);
  }
  if (reply.status < 0) {
    Result r{kFailed, {}, {}};
    r.err = std::string("vekar-emu ctl: the emulator host refused the connection: ") + strerror(-reply.status) + "\n";
    return r;
  }
  if (sent != 0) return broken(-sent);
  const size_t rest = sizeof(reply) - sizeof(host::HelloReply);
  if (int rc = host::recv_all(fd, bytes + sizeof(host::HelloReply), rest, false); rc != 0) return broken(-rc);
  if (reply.out_bytes > kMaxCtlOutput || reply.err_bytes > kMaxCtlOutput) return broken(EPROTO);
  if (reply.status != kOk && reply.status != kFailed && reply.status != kUsage) return broken(EPROTO);
  Result r{reply.status, std::string(reply.out_bytes, '\0'), std::string(reply.err_bytes, '\0')};
  if (int rc = host::recv_all(fd, r.out.data(), r.out.size(), false); rc != 0) return broken(-rc);
  if (int rc = host::recv_all(fd, r.err.data(), r.err.size(), false); rc != 0) return broken(-rc);
  return r;
}

}  // namespace emu::ctl
