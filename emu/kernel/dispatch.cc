#include "kernel/dispatch.h"

#include <errno.h>

#include "kernel/channel_queue.h"
#include "kernel/uapi.h"
#include "sp/boot.h"
#include "testbed/faults.h"

namespace emu {
namespace {

std::span<const CommandSpec> commands_of(Device device) {
  switch (device) {
    case Device::Control: return control_device_commands();
    case Device::Utils: return utils_device_commands();
    case Device::DmaBuf: return dma_buf_commands();
  }
  return {};
}

const CommandSpec* find(Device device, uint32_t code) {
  for (const CommandSpec& entry : commands_of(device)) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

bool is_message(Layout layout) {
  return layout == Layout::SendMessage || layout == Layout::SendModified || layout == Layout::GetMessage;
}

// The driver's copy of the caller's record.
void copy_in(const CommandSpec& entry, const void* arg, Command& cmd) {
  const auto* user = static_cast<const uint8_t*>(arg);
  const size_t header = _IOC_SIZE(entry.code);
  cmd.record.assign(user, user + header);
  if (!is_message(entry.layout)) return;
  // A size the driver refuses brings no payload along.
  const uint32_t size = cmd.as<uapi::message_hdr>().buffer_size;
  if (entry.layout == Layout::GetMessage) {
    cmd.record.resize(header + std::min<size_t>(size, kMaxSpMessage));  // no message is larger
  } else if (size != 0 && size <= uapi::kMaxMessage) {
    cmd.record.insert(cmd.record.end(), user + header, user + header + size);
  }
}

void copy_out(const CommandSpec& entry, int rc, const Command& cmd, void* arg) {
  if (rc < 0 || (_IOC_DIR(entry.code) & _IOC_READ) == 0) return;
  size_t size = cmd.header_size();
  // A message too large for the receiver's room is not written.
  if (entry.layout == Layout::GetMessage && static_cast<size_t>(rc) <= cmd.payload_size()) size += rc;
  memcpy(arg, cmd.record.data(), size);
}

void describe(const CommandSpec& entry, Command& cmd, CommandRecord& rec) {
  switch (entry.layout) {
    case Layout::None:
      return;
    case Layout::Record:
      rec.payload = cmd.record;
      return;
    case Layout::NamedRecord:
      rec.ch_name = name_of(reinterpret_cast<const char*>(cmd.record.data()));
      rec.payload = cmd.record;
      return;
    case Layout::SendMessage:
    case Layout::SendModified:
    case Layout::GetMessage:
      break;
  }
  const auto& hdr = cmd.as<uapi::message_hdr>();
  rec.ch_name = name_of(hdr.ch_name);
  rec.timeout_ms = hdr.timeout_ms;
  rec.buffer_size = hdr.buffer_size;
  if (entry.layout == Layout::GetMessage) {
    rec.payload.assign(cmd.record.begin(), cmd.record.begin() + cmd.header_size());
    return;
  }
  rec.payload.assign(cmd.payload(), cmd.payload() + cmd.payload_size());
  if (entry.layout == Layout::SendModified) {
    const auto& mod = cmd.as<uapi::modified_message_hdr>();
    for (int i = 0; i < 4; ++i) {
      rec.dma_fds[i] = mod.table[i].fd;
      rec.dma_offsets[i] = mod.table[i].offset;
    }
  }
}

}  // namespace

std::string name_of(const char* field) { return std::string(field, strnlen(field, uapi::kNameSize - 1)); }

int dispatch(Device device, int fd, uint32_t code, void* arg) {
  State& s = state();
  Lock lock(s.mu);
  settle(s);

  CommandRecord rec;
  rec.device = device;
  rec.code = code;
  rec.has_record = arg != nullptr;  // whatever the code says

  Command cmd;
  cmd.device = device;
  cmd.fd = fd;
  cmd.code = code;
  int rc;
  const CommandSpec* entry = find(device, code);
  if (entry == nullptr) {
    rc = -ENOTTY;
  } else if (entry->layout != Layout::None && arg == nullptr) {
    rc = -EFAULT;
  } else {
    if (entry->layout != Layout::None) copy_in(*entry, arg, cmd);
    describe(*entry, cmd, rec);
    if (int err = take_failure(s, code); err != 0) {
      rc = -err;
    } else {
      rc = entry->handler(s, lock, cmd);
      if (entry->layout != Layout::None) copy_out(*entry, rc, cmd, arg);
    }
  }
  rec.result = rc;
  s.testbed.log.push_back(std::move(rec));
  return rc;
}

}  // namespace emu
