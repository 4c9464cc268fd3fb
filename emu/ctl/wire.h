// What a ctl connection carries after its Hello: requests, each answered by
// one reply, until the client closes the connection.
//
//   request  CtlRequest, then `bytes` bytes: `argc` words, each ended by a NUL
//   reply    CtlReply, then `out_bytes` bytes of standard output and
//            `err_bytes` bytes of standard error
//
// A request the host cannot take (a count or length out of bounds, words
// that do not match `argc`) is answered with kUsage and the reason, and the
// host closes the connection.
#pragma once

#include <stdint.h>

namespace emu::ctl {

struct CtlRequest {
  uint32_t argc;   // 1 to kMaxCtlArgs
  uint32_t bytes;  // argc to kMaxCtlArgBytes
};
static_assert(sizeof(CtlRequest) == 8);

struct CtlReply {
  int32_t status;      // kOk, kFailed or kUsage (emu/ctl.h)
  uint32_t out_bytes;  // at most kMaxCtlOutput
  uint32_t err_bytes;  // at most kMaxCtlOutput
  uint32_t reserved;   // 0
};
static_assert(sizeof(CtlReply) == 16);

inline constexpr uint32_t kMaxCtlArgs = 16;
inline constexpr uint32_t kMaxCtlArgBytes = 4096;
inline constexpr uint32_t kMaxCtlOutput = 4u << 20;

}  // namespace emu::ctl
