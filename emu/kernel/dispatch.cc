#include "kernel/dispatch.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "interface/sp_interface.h"
#include "kernel/channel_queue.h"
#include "kernel/kernel_state.h"
#include "kernel/uapi.h"
#include "kernel/unlocked_work.h"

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

const CommandSpec* find_in_table(Device device, uint32_t code) {
  for (const CommandSpec& entry : commands_of(device)) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

// A device's entries by their command number (the first entry of each
// number), so that a known command is found without a walk of the table.
struct CommandIndex {
  std::array<const CommandSpec*, 1u << _IOC_NRBITS> by_number{};
  explicit CommandIndex(Device device) {
    for (const CommandSpec& entry : commands_of(device)) {
      const CommandSpec*& slot = by_number[_IOC_NR(entry.code)];
      if (slot == nullptr) slot = &entry;
    }
  }
};

const CommandSpec* find(Device device, uint32_t code) {
  static const CommandIndex control(Device::Control), utils(Device::Utils), dma_buf(Device::DmaBuf);
  const CommandIndex* index = device == Device::Control ? &control
                              : device == Device::Utils ? &utils
                              : device == Device::DmaBuf ? &dma_buf
                                                         : nullptr;
  if (index == nullptr) return nullptr;
  const CommandSpec* entry = index->by_number[_IOC_NR(code)];
  if (entry == nullptr || entry->code == code) return entry;
  return find_in_table(device, code);  // another code of the same number, or none
}

template <class T>
T read_at(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// What copy-in takes after the record, judged by the record: the sent payload
// (a size the driver refuses brings none along), or the caller's table.
size_t bytes_after_record(const CommandSpec& entry, const uint8_t* record) {
  switch (entry.layout) {
    case Layout::SendMessage:
    case Layout::SendModified: {
      const uint32_t size = read_at<uapi::message_hdr>(record).buffer_size;
      return size != 0 && size <= uapi::kMaxMessage ? size : 0;
    }
    case Layout::TableRecord: {
      const uint64_t address = read_at<uint64_t>(record);
      const uint64_t length = read_at<uint64_t>(record + sizeof(uint64_t));
      return address != 0 && length == entry.table_size ? entry.table_size : 0;
    }
    default:
      return 0;
  }
}

// Where the bytes after the record are in the caller's memory.
const uint8_t* after_record(const CommandSpec& entry, const uint8_t* record) {
  if (entry.layout == Layout::TableRecord) {
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(read_at<uint64_t>(record)));
  }
  return record + _IOC_SIZE(entry.code);
}

// Where the bytes copy-in takes lie in the caller's memory: the record (with
// the sent payload right after it), then a table elsewhere (TableRecord).
std::array<std::span<const uint8_t>, 2> parts_of(const CommandSpec& entry, const void* arg) {
  const auto* user = static_cast<const uint8_t*>(arg);
  const size_t header = _IOC_SIZE(entry.code);
  const size_t more = bytes_after_record(entry, user);
  if (more == 0) return {std::span<const uint8_t>(user, header), {}};
  const uint8_t* from = after_record(entry, user);
  if (from == user + header) return {std::span<const uint8_t>(user, header + more), {}};
  return {std::span<const uint8_t>(user, header), std::span<const uint8_t>(from, more)};
}

// The driver's copy of the caller's bytes (cmd.record, whose memory is
// reused from command to command): for get-message with room for the reply.
void take_copy(const CommandSpec& entry, const std::array<std::span<const uint8_t>, 2>& parts, Command& cmd) {
  cmd.record.assign(parts[0].begin(), parts[0].end());
  cmd.record.insert(cmd.record.end(), parts[1].begin(), parts[1].end());
  if (entry.layout != Layout::GetMessage) return;
  const uint32_t size = cmd.as<uapi::message_hdr>().buffer_size;
  cmd.record.resize(cmd.header_size() + std::min<size_t>(size, kMaxSpMessage));  // no message is larger
}

// The bytes copy-out writes to the caller's record (none for an error or a
// code that returns nothing).
size_t copy_out_size(const CommandSpec& entry, int rc, const Command& cmd) {
  if (rc < 0 || (_IOC_DIR(entry.code) & _IOC_READ) == 0) return 0;
  size_t size = cmd.header_size();
  // A message too large for the receiver's room is not written.
  if (entry.layout == Layout::GetMessage && static_cast<size_t>(rc) <= cmd.payload_size()) size += rc;
  return size;
}

// name_of into a string whose memory is kept.
void assign_name(std::string& to, const char* field) { to.assign(field, strnlen(field, uapi::kNameSize - 1)); }

void describe(const CommandSpec& entry, Command& cmd, CommandRecord& rec) {
  switch (entry.layout) {
    case Layout::None:
      return;
    case Layout::Record:
      rec.payload.assign(cmd.record.begin(), cmd.record.end());
      return;
    case Layout::TableRecord:
      rec.payload.assign(cmd.record.begin(), cmd.record.begin() + cmd.header_size());
      return;
    case Layout::NamedRecord:
      assign_name(rec.ch_name, reinterpret_cast<const char*>(cmd.record.data()));
      rec.payload.assign(cmd.record.begin(), cmd.record.end());
      return;
    case Layout::SendMessage:
    case Layout::SendModified:
    case Layout::GetMessage:
      break;
  }
  const auto& hdr = cmd.as<uapi::message_hdr>();
  assign_name(rec.ch_name, hdr.ch_name);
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
      rec.dma_fds[i] = mod.info_table[i].fd;
      rec.dma_offsets[i] = mod.info_table[i].offset;
    }
  }
}

}  // namespace

std::string name_of(const char* field) { return std::string(field, strnlen(field, uapi::kNameSize - 1)); }

namespace {

// What a thread's commands reuse: the description of its command for the log
// (the one the log let go when it kept the last), and the memory of the
// driver's copy of the record.
struct Scratch {
  std::unique_ptr<CommandRecord> rec;
  std::vector<uint8_t> record;
};
thread_local Scratch t_scratch;
thread_local const CommandRecord* t_serving = nullptr;

void start_record(CommandRecord& rec, Device device, uint32_t code, bool has_record) {
  rec.device = device;
  rec.code = code;
  rec.has_record = has_record;
  rec.ch_name.clear();
  rec.timeout_ms = 0;
  rec.buffer_size = 0;
  rec.payload.clear();
  for (int i = 0; i < 4; ++i) {
    rec.dma_fds[i] = -1;
    rec.dma_offsets[i] = 0;
  }
  rec.result = 0;
}

// The path every command takes. `load` gives the driver its copy of the
// caller's bytes (false: they cannot be taken), `store` the bytes to copy out.
template <class Load, class Store>
int serve(const Caller& caller, Device device, int fd, uint32_t code, bool has_record, Load load, Store store) {
  // The description and the driver's copy of the record reuse the memory of
  // this thread's earlier commands.
  Scratch& scratch = t_scratch;
  std::unique_ptr<CommandRecord> described = std::move(scratch.rec);
  if (described == nullptr) described = std::make_unique<CommandRecord>();
  CommandRecord& rec = *described;
  Command cmd;
  cmd.record = std::move(scratch.record);
  cmd.device = device;
  cmd.fd = fd;
  cmd.code = code;
  cmd.caller = &caller;
  // The look-up, the copy-in and the command's description for the log
  // touch nothing of the state: done before the state lock, as the copy-out
  // after it. Every command is held under that one lock, so what it holds
  // is what all the others wait for.
  int refused = 0;
  const CommandSpec* entry = find(device, code);
  if (entry == nullptr) {
    refused = -ENOTTY;
  } else if (entry->layout != Layout::None && !has_record) {
    refused = -EFAULT;
  } else if (entry->layout != Layout::None && !load(*entry, cmd)) {
    refused = -EINVAL;
  }
  start_record(rec, device, code, has_record);  // has_record: whatever the code says
  rec.start_ns = monotonic_ns();
  rec.pid = caller.pid != 0 ? caller.pid : getpid();
  rec.tid = caller.tid != 0 ? caller.tid : (caller.pid != 0 ? 0 : static_cast<int32_t>(gettid()));
  if (refused == 0) describe(*entry, cmd, rec);
  t_serving = &rec;

  State& s = state();
  Lock lock(s.mu);
  settle(s);
  int rc = refused;
  size_t copy_out = 0;
  if (refused == 0) {
    const DriverHooks& hooks = s.kernel->hooks;
    if (int err = hooks.injected_failure != nullptr ? hooks.injected_failure(s, code) : 0; err != 0) {
      rc = -err;
    } else {
      {
        const HeldStateLock held(lock);
        rc = entry->handler(s, lock, cmd);
      }
      if (entry->layout != Layout::None) copy_out = copy_out_size(*entry, rc, cmd);
    }
  }
  // The test bed's log sees every command, in the order they were served.
  t_serving = nullptr;
  if (s.kernel->hooks.command_served != nullptr) {
    rec.result = rc;
    rec.end_ns = monotonic_ns();
    s.kernel->hooks.command_served(s, described);
  }
  lock.unlock();
  if (copy_out != 0) store(copy_out, cmd);
  scratch.rec = std::move(described);
  scratch.record = std::move(cmd.record);
  return rc;
}

const Caller kThisProcess{};

}  // namespace

const CommandRecord* command_being_served() { return t_serving; }

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int dispatch(Device device, int fd, uint32_t code, void* arg) {
  auto load = [arg](const CommandSpec& entry, Command& cmd) {
    take_copy(entry, parts_of(entry, arg), cmd);
    return true;
  };
  auto store = [arg](size_t size, const Command& cmd) { memcpy(arg, cmd.record.data(), size); };
  return serve(kThisProcess, device, fd, code, arg != nullptr, load, store);
}

namespace {

size_t room_for_reply(const CommandSpec& entry, const void* arg) {
  if ((_IOC_DIR(entry.code) & _IOC_READ) == 0) return 0;
  size_t room = _IOC_SIZE(entry.code);
  if (entry.layout == Layout::GetMessage) {
    room += std::min<size_t>(static_cast<const uapi::message_hdr*>(arg)->buffer_size, kMaxSpMessage);
  }
  return room;
}

void name_descriptors(const CommandSpec& entry, int fd, std::span<const uint8_t> bytes, CommandShape* shape) {
  auto add = [shape](int32_t named) {
    if (shape->named_count < shape->named.size()) shape->named[shape->named_count++] = named;
  };
  switch (entry.names) {
    case Names::Nothing:
      return;
    case Names::OwnDescriptor:
      add(fd);
      return;
    case Names::LockRecordFd:
      if (bytes.size() >= sizeof(uapi::dma_buf_lock)) add(read_at<uapi::dma_buf_lock>(bytes.data()).fd);
      return;
    case Names::DmaTable:
      if (bytes.size() >= sizeof(uapi::modified_message_hdr)) {
        const auto hdr = read_at<uapi::modified_message_hdr>(bytes.data());
        for (const auto& e : hdr.info_table) {
          if (e.fd != -1) add(e.fd);
        }
      }
      return;
  }
}

}  // namespace

CommandShape shape_of(Device device, int fd, uint32_t code, const void* arg) {
  CommandShape shape;
  const CommandSpec* entry = find(device, code);
  if (entry == nullptr || entry->layout == Layout::None || arg == nullptr) return shape;
  shape.parts = parts_of(*entry, arg);
  shape.byte_count = shape.parts[0].size() + shape.parts[1].size();
  shape.reply_room = room_for_reply(*entry, arg);
  name_descriptors(*entry, fd, shape.parts[0], &shape);
  return shape;
}

int dispatch_forwarded(const Caller& caller, Device device, int fd, uint32_t code, bool has_record,
                       std::span<const uint8_t> bytes, std::vector<uint8_t>* reply) {
  reply->clear();
  auto load = [bytes](const CommandSpec& entry, Command& cmd) {
    const size_t header = _IOC_SIZE(entry.code);
    if (bytes.size() < header || bytes.size() != header + bytes_after_record(entry, bytes.data())) return false;
    take_copy(entry, {bytes, {}}, cmd);
    return true;
  };
  auto store = [reply](size_t size, const Command& cmd) {
    reply->assign(cmd.record.begin(), cmd.record.begin() + size);
  };
  return serve(caller, device, fd, code, has_record, load, store);
}

}  // namespace emu
