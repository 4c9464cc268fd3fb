// The drivers' one entry point. Every command of every device goes through
// dispatch(), which does what a kernel's ioctl path does around a driver:
//   - looks the code up in the device's command table (unknown: ENOTTY);
//   - refuses a missing record for a code that carries one (EFAULT);
//   - copies the caller's record in (for the send commands with their
//     payload, for get-message with room for the reply);
//   - writes the command log and applies injected failures;
//   - runs the handler, which sees only the driver's own copy;
//   - copies the record out for codes that return one.
// Handlers hold driver logic only: decode, validate, act.
//
// One driver, two ways to host it: dispatch() serves a command of this
// process (the emulator linked into it); dispatch_forwarded() serves a command
// another process forwarded to the sandbox's emulator host (emu/host/), with
// the bytes its copy-in took and the descriptors it named passed along. The
// handlers see the caller only through Command::caller.
#pragma once

#include <linux/ioctl.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <span>
#include <vector>

#include "interface/testbed_interface.h"
#include "kernel/waits.h"

namespace emu {

// A descriptor named by a forwarded command, as the calling process saw it.
struct PassedDescriptor {
  int32_t caller_fd = -1;  // its number in the caller
  int verdict = 0;         // the caller's view of it as a DMA buffer for the SP:
                           // 0, -EBADF, -EINVAL or -EACCES (dma_buf_verdict)
  int fd = -1;             // this process's copy, -1 when it was not open there
};

// Who issued a command: the process that owns what it takes (registrations,
// locks), and where its descriptors are.
struct Caller {
  uint64_t process = 0;  // 0: this process (in-process emulator)
  // Null: the descriptors are this process's own. Else the ones the command
  // named, passed from the caller.
  const std::vector<PassedDescriptor>* passed = nullptr;
  int32_t pid = 0;  // the calling process and thread, for the log (0: this
  int32_t tid = 0;  // process's, the serving thread)
};

// A command as the driver holds it.
struct Command {
  Device device = Device::Control;
  int fd = -1;         // the caller's descriptor (its number in the caller)
  const Caller* caller = nullptr;
  uint32_t code = 0;
  // The driver's copy of the record: the code's size, then for the message
  // commands the payload (sent) or the room for it (get-message).
  std::vector<uint8_t> record;

  template <class T>
  T& as() {
    static_assert(alignof(T) <= alignof(max_align_t));
    return *reinterpret_cast<T*>(record.data());
  }
  size_t header_size() const { return _IOC_SIZE(code); }
  uint8_t* payload() { return record.data() + header_size(); }
  size_t payload_size() const { return record.size() - header_size(); }
};

using Handler = int (*)(State& s, Lock& lock, Command& cmd);

// How a command's record crosses the boundary and shows in the log.
enum class Layout {
  None,          // no record
  Record,        // a fixed record of the code's size, logged whole
  NamedRecord,   // the same, starting with a channel name
  SendMessage,   // message header and buffer_size bytes of payload, copied in
  SendModified,  // the same with the DMA table in the header
  GetMessage,    // message header in, header and the received bytes out
  TableRecord,   // a record {u64 address, u64 length} of a table in the
                 // caller's memory, copied in after it when the length is the
                 // command entry's table_size (the handler refuses any other)
};

// The caller's descriptors a command names, passed along when it is forwarded.
enum class Names {
  Nothing,
  OwnDescriptor,  // the descriptor the command was issued on
  LockRecordFd,   // the fd field of a lock record (uapi::dma_buf_lock)
  DmaTable,       // the four entries of a modified message's table (-1: empty)
};

struct CommandSpec {
  uint32_t code;
  Layout layout;
  Handler handler;
  Names names = Names::Nothing;
  size_t table_size = 0;  // TableRecord: the table's one accepted length
};

// The command tables of the three devices.
std::span<const CommandSpec> control_device_commands();
std::span<const CommandSpec> utils_device_commands();
std::span<const CommandSpec> dma_buf_commands();

// Serves one command of this process; 0 or more, or -errno.
int dispatch(Device device, int fd, uint32_t code, void* arg);

// ---- Forwarding (emu/host/) ----
// A command's whole shape as the caller's process sees it, for forwarding it.
// For an unknown code, a code without a record or a null `arg`: no bytes, no
// room, nothing named.
struct CommandShape {
  // What the driver's copy-in would take from the caller's record `arg`, in
  // order, where it lies in the caller's memory: the record (with the sent
  // payload right after it), then a table elsewhere (empty for the others).
  std::array<std::span<const uint8_t>, 2> parts{};
  size_t byte_count = 0;
  // The bytes copy-out may write at most to the caller's record.
  size_t reply_room = 0;
  // The caller's descriptors the command names (by their numbers in the
  // caller), in the order the command names them (a modified message's table
  // names the most: four).
  std::array<int32_t, 4> named{};
  size_t named_count = 0;
};
CommandShape shape_of(Device device, int fd, uint32_t code, const void* arg);

// Serves a forwarded command: `bytes` are what shape_of took in the
// caller (refused with -EINVAL unless they are exactly what copy-in would
// take); `reply` gets what copy-out would write to the caller's record.

int dispatch_forwarded(const Caller& caller, Device device, int fd, uint32_t code, bool has_record,
                       std::span<const uint8_t> bytes, std::vector<uint8_t>* reply);

// Copies a channel name out of a record (at most 31 characters are taken).
std::string name_of(const char* field);

}  // namespace emu
