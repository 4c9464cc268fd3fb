// The records of a forwarded driver command, between the interposer of a
// process (host/client.cc) and the emulator host (host/server.cc).
//
// After its Hello (host_socket.h) a Process or Commands connection is answered
// with a HelloReply: 0, or -errno when the host refuses it (-EAGAIN: too many
// connections; -ESRCH: a Commands connection of a process without its Process
// connection; -EPROTO: a Hello it cannot read). A connection over the host's
// bound is answered so, whatever its kind, and closed.
//
// A Commands connection (the host's SOCK_SEQPACKET socket) carries one
// message per request and one per reply. The client sends one request at a
// time: a Request followed by `byte_count` bytes, exactly what the driver's
// copy-in takes from the caller's record (kernel/dispatch.h, shape_of), with
// the descriptors the command names as SCM_RIGHTS, one for each entry marked
// `passed`, in entry order, each with the verdict the caller's process made
// of it as a DMA buffer (the platform's record of its buffers is per
// process). The host answers a Reply followed by `byte_count` bytes: what
// copy-out writes to the caller's record.
//
// A signal that interrupts the client's wait for the Reply (one whose handler
// has no SA_RESTART) makes it send a Cancel request on the same connection,
// and read the Reply: -EINTR, or the command's own result when it had
// completed. The host ignores a Cancel that comes when no command runs.
#pragma once

#include <stdint.h>

namespace emu::host {

struct HelloReply {
  int32_t status;
  uint32_t reserved;
};
static_assert(sizeof(HelloReply) == 8);

enum class RequestKind : uint32_t { Command = 1, Cancel = 2 };

// A modified message's table names the most: four descriptors.
inline constexpr uint32_t kMaxNamedDescriptors = 4;
// Far more than any command's bytes (a modified message: 72 + 268).
inline constexpr uint32_t kMaxForwardedBytes = 1024;

struct NamedDescriptor {
  int32_t caller_fd;  // its number in the caller
  int32_t verdict;    // 0, -EBADF, -EINVAL or -EACCES (kernel/dmabuf.h)
  uint32_t passed;    // 1: sent with the request (it is open in the caller)
  uint32_t reserved;
};
static_assert(sizeof(NamedDescriptor) == 16);

struct Request {
  RequestKind kind;
  uint32_t code;
  uint32_t device;      // emu::Device
  uint32_t has_record;  // a non-null third argument came with the command
  int32_t fd;           // the descriptor the command was issued on, in the caller
  uint32_t byte_count;
  uint32_t descriptor_count;
  uint32_t reserved;
  NamedDescriptor descriptors[kMaxNamedDescriptors];
};
static_assert(sizeof(Request) == 32 + 16 * kMaxNamedDescriptors);

struct Reply {
  int32_t result;  // 0 or more, or -errno
  uint32_t byte_count;
};
static_assert(sizeof(Reply) == 8);

}  // namespace emu::host
