// The command log of the control API: a ring of the last kCommandLogCapacity
// commands, so that a long-lived host's log does not grow without bound. A
// record's name and payload are not copied: they change places with those of
// the one it replaces, whose memory the serving thread's next record reuses,
// so a full log takes a command without allocating.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "emu/control.h"
#include "state.h"
#include "testbed/faults.h"

namespace emu {
namespace {

// Moves the record's contents into the slot, and the slot's name and payload
// memory into the record: the two heap parts change places, the rest is
// copied (cheaper than a swap of the whole records, which moves every field
// three times).
void take_into(CommandRecord& slot, CommandRecord& record) {
  slot.ch_name.swap(record.ch_name);
  slot.payload.swap(record.payload);
  slot.device = record.device;
  slot.code = record.code;
  slot.has_record = record.has_record;
  slot.timeout_ms = record.timeout_ms;
  slot.buffer_size = record.buffer_size;
  std::copy(std::begin(record.dma_fds), std::end(record.dma_fds), slot.dma_fds);
  std::copy(std::begin(record.dma_offsets), std::end(record.dma_offsets), slot.dma_offsets);
  slot.result = record.result;
}
// The fields take_into knows; a field added to the record needs its line
// there (and here).
struct KnownRecordFields {
  Device device;
  uint32_t code;
  bool has_record;
  std::string ch_name;
  uint32_t timeout_ms;
  uint32_t buffer_size;
  std::vector<uint8_t> payload;
  int32_t dma_fds[4];
  uint32_t dma_offsets[4];
  int result;
};
static_assert(sizeof(CommandRecord) == sizeof(KnownRecordFields), "take_into copies every field of CommandRecord");

}  // namespace

void log_command(State& s, CommandRecord& record) {
  Testbed& t = s.testbed;
  if (t.log.size() < kCommandLogCapacity) {
    if (t.log.capacity() == 0) t.log.reserve(kCommandLogCapacity);
    t.log.push_back(std::move(record));
    return;
  }
  take_into(t.log[t.log_oldest], record);
  t.log_oldest = (t.log_oldest + 1) % kCommandLogCapacity;
  ++t.log_dropped;
}

std::vector<CommandRecord> command_log(uint64_t* dropped) {
  State& s = state();
  std::lock_guard<StateMutex> lock(s.mu);
  const Testbed& t = s.testbed;
  if (dropped != nullptr) *dropped = t.log_dropped;
  std::vector<CommandRecord> out;
  out.reserve(t.log.size());
  out.insert(out.end(), t.log.begin() + static_cast<ptrdiff_t>(t.log_oldest), t.log.end());
  out.insert(out.end(), t.log.begin(), t.log.begin() + static_cast<ptrdiff_t>(t.log_oldest));
  return out;
}

std::vector<CommandRecord> command_log() { return command_log(static_cast<uint64_t*>(nullptr)); }

std::vector<CommandRecord> command_log(uint32_t code) {
  std::vector<CommandRecord> out;
  for (auto& rec : command_log()) {
    if (rec.code == code) out.push_back(std::move(rec));
  }
  return out;
}

void clear_command_log() {
  State& s = state();
  std::lock_guard<StateMutex> lock(s.mu);
  std::vector<CommandRecord>().swap(s.testbed.log);  // its memory goes with it
  s.testbed.log_oldest = 0;
  s.testbed.log_dropped = 0;
}

}  // namespace emu
