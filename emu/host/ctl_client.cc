// The client end of a ctl connection (`vekar-emu ctl`).
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "emu/ctl.h"
#include "host/ctl_wire.h"
#include "host/host_socket.h"

namespace emu::ctl {
namespace {

// Takes a positive errno value, so callers negate the -errno results of the socket calls.
Result broken(int err) {
  Result r{kFailed, {}, {}};
  r.err = std::string("vekar-emu ctl: the connection to the emulator host failed: ") + strerror(err) + "\n";
  return r;
}

}  // namespace

int connect_host() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  static_assert(std::char_traits<char>::length(host::kSocketPath) < sizeof(addr.sun_path));
  strncpy(addr.sun_path, host::kSocketPath, sizeof(addr.sun_path) - 1);
  const host::Hello hello{host::kHelloMagic, host::kProtocolVersion, host::ConnectionKind::Ctl, 0};
  int rc = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    rc = -errno;
  } else {
    rc = write_all(fd, &hello, sizeof(hello));
  }
  if (rc != 0) {
    close(fd);
    return rc;
  }
  return fd;
}

Result call(int fd, const std::vector<std::string>& args) {
  std::string block;
  for (const std::string& a : args) block += a + '\0';
  if (args.empty() || args.size() > kMaxCtlArgs || block.size() > kMaxCtlArgBytes) {
    Result r{kUsage, {}, {}};
    r.err = "vekar-emu ctl: too many or too long arguments\n";
    return r;
  }
  const CtlRequest req{static_cast<uint32_t>(args.size()), static_cast<uint32_t>(block.size())};
  if (int rc = write_all(fd, &req, sizeof(req)); rc != 0) return broken(-rc);
  if (int rc = write_all(fd, block.data(), block.size()); rc != 0) return broken(-rc);
  CtlReply reply;
  if (int rc = read_all(fd, &reply, sizeof(reply)); rc != 0) return broken(-rc);
  if (reply.out_bytes > kMaxCtlOutput || reply.err_bytes > kMaxCtlOutput) return broken(EPROTO);
  if (reply.status != kOk && reply.status != kFailed && reply.status != kUsage) return broken(EPROTO);
  Result r{reply.status, std::string(reply.out_bytes, '\0'), std::string(reply.err_bytes, '\0')};
  if (int rc = read_all(fd, r.out.data(), r.out.size()); rc != 0) return broken(-rc);
  if (int rc = read_all(fd, r.err.data(), r.err.size()); rc != 0) return broken(-rc);
  return r;
}

}  // namespace emu::ctl
