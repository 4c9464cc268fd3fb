// Test access to the host system log: every entry is recorded, whatever the
// priority filter, so that a test can assert an exact message.
#pragma once

#include <string>
#include <vector>

namespace vekar_platform {

struct LogEntry {
  int buf;
  int prio;
  std::string tag;
  std::string text;
};

// A copy of every entry recorded since the last clear, in order.
std::vector<LogEntry> log_entries();
void log_clear();
// Recording is on by default; benchmarks switch it off.
void log_set_capture(bool on);

}  // namespace vekar_platform
