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
#pragma once

#include <linux/ioctl.h>
#include <stdint.h>
#include <string.h>

#include <span>
#include <vector>

#include "kernel/waits.h"

namespace emu {

// A command as the driver holds it.
struct Command {
  Device device = Device::Control;
  int fd = -1;         // the caller's descriptor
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
};

struct CommandSpec {
  uint32_t code;
  Layout layout;
  Handler handler;
};

// The command tables of the three devices.
std::span<const CommandSpec> control_device_commands();
std::span<const CommandSpec> utils_device_commands();
std::span<const CommandSpec> dma_buf_commands();

// Serves one command; 0 or more, or -errno.
int dispatch(Device device, int fd, uint32_t code, void* arg);

// Copies a channel name out of a record (at most 31 characters are taken).
std::string name_of(const char* field);

}  // namespace emu
