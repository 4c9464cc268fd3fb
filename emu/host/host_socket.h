// Where the sandbox's emulator host listens, and the first record of every
// connection to it.
//
// Inside a sandbox one host process (started by `vekar-emu run`) keeps the
// emulated drivers and SP for every process. A connection to it opens with a
// Hello that says what it carries:
//   Process   one per client process, held for the life of the process; when
//             it closes, the process is gone and the driver releases what it
//             held (registrations, locks, queued state);
//   Commands  one per client thread: forwarded driver commands, one at a time;
//   Ctl       a `vekar-emu ctl` session: control requests of the test bed.
// A connection that has not sent its whole Hello within kHelloDeadlineMs is
// closed. The host takes the peer's process from the socket's credentials,
// never from what the peer writes.
#pragma once

#include <stdint.h>

namespace emu::host {

// The host's sockets, in the sandbox's own /dev: its stream socket (Process
// and Ctl connections) and its commands socket (SOCK_SEQPACKET: Commands
// connections, one message per request and per reply).
inline constexpr const char* kSocketPath = "/dev/.vekar-emu/host.sock";
inline constexpr const char* kCommandsSocketPath = "/dev/.vekar-emu/commands.sock";
// In the state directory (outside the sandbox too): the host's process id,
// present while the host runs, so that a second shell can join the sandbox.
inline constexpr const char* kPidFileName = "host.pid";

inline constexpr uint32_t kHelloMagic = 0x554d4556u;  // "VEMU"
inline constexpr uint32_t kProtocolVersion = 2;

enum class ConnectionKind : uint32_t { Process = 1, Commands = 2, Ctl = 3 };

inline constexpr int kHelloDeadlineMs = 1000;

struct Hello {
  uint32_t magic;
  uint32_t version;
  ConnectionKind kind;
  uint32_t tid;  // the connecting thread (a Commands connection), for the log; else 0
};
static_assert(sizeof(Hello) == 16);

// Serves one `vekar-emu ctl` connection whose Hello has been read; returns
// when the peer closes it. Runs in a host thread of its own.
void serve_ctl(int fd);

}  // namespace emu::host
