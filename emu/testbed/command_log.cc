// The command log of the control API.
#include "emu/control.h"
#include "state.h"
#include "testbed/faults.h"

namespace emu {

void log_command(State& s, CommandRecord&& record) { s.testbed.log.push_back(std::move(record)); }

std::vector<CommandRecord> command_log() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.testbed.log;
}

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
  s.testbed.log.clear();
}

}  // namespace emu
