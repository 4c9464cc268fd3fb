// The command log of the control API: a ring of the last kCommandLogCapacity
// commands, so that a long-lived host's log does not grow without bound. It
// is appended to under the state lock, which every command waits for, so an
// append only moves a pointer: a record is not copied, and in a full log it
// changes places with the one it replaces, whose memory (name, payload) the
// serving thread's next record reuses.
#include <memory>
#include <utility>
#include <vector>

#include "emu/control.h"
#include "testbed/faults.h"
#include "testbed/testbed_state.h"

namespace emu {

void log_command(State& s, std::unique_ptr<CommandRecord>& record) {
  TestbedState& t = *s.testbed;
  if (t.log.size() < kCommandLogCapacity) {
    if (t.log.capacity() == 0) t.log.reserve(kCommandLogCapacity);
    t.log.push_back(std::move(record));
    return;
  }
  std::swap(t.log[t.log_oldest], record);
  t.log_oldest = (t.log_oldest + 1) % kCommandLogCapacity;
  ++t.log_dropped;
}

void note_timeline(State& s, TimelineEvent event) {
  TestbedState& t = *s.testbed;
  if (t.timeline.size() < kTimelineCapacity) {
    t.timeline.push_back(std::move(event));
    return;
  }
  t.timeline[t.timeline_oldest] = std::move(event);
  t.timeline_oldest = (t.timeline_oldest + 1) % kTimelineCapacity;
}

std::vector<TimelineEvent> timeline_events() {
  State& s = state();
  StateGuard lock(s.mu);
  const TestbedState& t = *s.testbed;
  std::vector<TimelineEvent> out;
  out.reserve(t.timeline.size());
  for (size_t i = 0; i < t.timeline.size(); ++i) out.push_back(t.timeline[(t.timeline_oldest + i) % t.timeline.size()]);
  return out;
}

std::vector<CommandRecord> command_log(uint64_t* dropped) {
  State& s = state();
  StateGuard lock(s.mu);
  const TestbedState& t = *s.testbed;
  if (dropped != nullptr) *dropped = t.log_dropped;
  std::vector<CommandRecord> out;
  out.reserve(t.log.size());
  for (size_t i = 0; i < t.log.size(); ++i) out.push_back(*t.log[(t.log_oldest + i) % t.log.size()]);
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
  std::vector<std::unique_ptr<CommandRecord>> gone;  // its memory goes with it, after the lock
  State& s = state();
  StateGuard lock(s.mu);
  gone.swap(s.testbed->log);
  s.testbed->log_oldest = 0;
  s.testbed->log_dropped = 0;
  s.testbed->timeline.clear();
  s.testbed->timeline_oldest = 0;
}

}  // namespace emu
