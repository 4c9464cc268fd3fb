// What the test bed keeps: the command log and the faults tests inject. Only
// testbed/ touches it.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emu/model.h"
#include "state.h"

namespace emu {

struct FailRule {
  uint32_t code;
  int count;  // -1: for ever
  int err;
  int skip = 0;  // commands of the code let through before the rule applies
};

struct ReplyRule {
  int remaining;
  ReplyOverride change;
};

struct TestbedState {
  // The command log: the last kCommandLogCapacity commands (emu/control.h),
  // and how many older ones it let go since it was last cleared. A ring of
  // records held by pointer: once full, the oldest record's slot
  // (log_oldest) takes the next record, and the serving thread the oldest.
  std::vector<std::unique_ptr<CommandRecord>> log;
  size_t log_oldest = 0;
  uint64_t log_dropped = 0;
  // What happened beside the commands (restarts, link changes, boots,
  // injected faults, unlocked work): the last kTimelineCapacity, a ring.
  std::vector<TimelineEvent> timeline;
  size_t timeline_oldest = 0;
  std::vector<FailRule> failures;
  std::map<std::string, int> busy_registrations;  // the next N registrations of a name answer EBUSY
  std::vector<std::pair<uint32_t, uint32_t>> event_status_overrides;  // (code, status)
  std::map<std::string, std::vector<ReplyRule>> reply_overrides;  // per channel, in order
};

}  // namespace emu
