// Test access to the host system log: while capture is on, every entry is
// recorded, whatever the priority filter, so that a test can assert an exact
// message. The ring holds the last 2048 entries.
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

// A copy of every entry recorded since the last clear, in order (the most
// recent 2048 at most).
std::vector<LogEntry> log_entries();
void log_clear();
// Recording is off until switched on (the test main does, for every test).
void log_set_capture(bool on);
// The number of __android_log_buf_print calls so far, whether or not they
// were shown or recorded: what a caller offered the log.
unsigned long log_print_calls();

}  // namespace vekar_platform
