// The command log of the control API: a ring of the last kCommandLogCapacity
// commands, so that a long-lived host's log does not grow without bound.
#include <deque>

#include "emu/control.h"
#include "state.h"
#include "testbed/faults.h"

namespace emu {

void log_command(State& s, CommandRecord&& record) {
  Testbed& t = s.testbed;
  if (t.log.size() >= kCommandLogCapacity) {
    t.log.pop_front();
    ++t.log_dropped;
  }
  t.log.push_back(std::move(record));
}

std::vector<CommandRecord> command_log(uint64_t* dropped) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (dropped != nullptr) *dropped = s.testbed.log_dropped;
  return std::vector<CommandRecord>(s.testbed.log.begin(), s.testbed.log.end());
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
  std::lock_guard<std::mutex> lock(s.mu);
  std::deque<CommandRecord>().swap(s.testbed.log);  // its memory goes with it
  s.testbed.log_dropped = 0;
}

}  // namespace emu
