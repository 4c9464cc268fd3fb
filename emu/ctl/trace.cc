#include "ctl/trace.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <set>
#include <utility>

#include "ctl/names.h"

namespace emu::ctl {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Microseconds since the trace's first moment, with the nanoseconds kept.
std::string micros(int64_t ns, int64_t origin) {
  char buf[32];
  const int64_t d = ns - origin;
  snprintf(buf, sizeof(buf), "%" PRId64 ".%03" PRId64, d / 1000, d % 1000);
  return buf;
}

std::string result_text(int result) {
  if (result >= 0) return std::to_string(result);
  const char* name = errno_name(-result);
  return std::to_string(result) + (name != nullptr ? std::string(" ") + name : std::string());
}

std::string hex_code(uint32_t code) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%08X", code);
  return buf;
}

std::string command_args(const CommandRecord& rec) {
  std::string a = "{\"device\":" + quoted(device_name(rec.device)) + ",\"code\":" + quoted(hex_code(rec.code));
  if (!rec.ch_name.empty()) a += ",\"channel\":" + quoted(rec.ch_name);
  if (rec.timeout_ms != 0) a += ",\"timeout_ms\":" + std::to_string(rec.timeout_ms);
  if (rec.buffer_size != 0) a += ",\"size\":" + std::to_string(rec.buffer_size);
  if (rec.has_record) a += ",\"record_bytes\":" + std::to_string(rec.payload.size());
  for (int i = 0; i < 4; ++i) {
    if (rec.dma_fds[i] >= 0) {
      a += ",\"dma" + std::to_string(i) + "\":" + quoted(std::to_string(rec.dma_fds[i]) + "@" +
                                                         std::to_string(rec.dma_offsets[i]));
    }
  }
  return a + ",\"result\":" + quoted(result_text(rec.result)) + "}";
}

const char* event_name(TimelineEvent::Kind kind) {
  switch (kind) {
    case TimelineEvent::Kind::Restart:
      return "SP restart";
    case TimelineEvent::Kind::LinkDown:
      return "link down";
    case TimelineEvent::Kind::LinkUp:
      return "link up";
    case TimelineEvent::Kind::Boot:
      return "SP boot";
    case TimelineEvent::Kind::Fault:
      return "injected fault";
    case TimelineEvent::Kind::UnlockedWork:
      return "unlocked work";
  }
  return "event";
}

std::string metadata(const char* what, int pid, int tid, const std::string& name) {
  return std::string("{\"name\":\"") + what + "\",\"ph\":\"M\",\"pid\":" + std::to_string(pid) +
         ",\"tid\":" + std::to_string(tid) + ",\"args\":{\"name\":" + quoted(name) + "}}";
}

}  // namespace

std::string trace_json(const std::vector<CommandRecord>& log, const std::vector<TimelineEvent>& events) {
  int64_t origin = INT64_MAX;
  for (const CommandRecord& rec : log) origin = std::min(origin, rec.start_ns);
  for (const TimelineEvent& e : events) origin = std::min(origin, e.start_ns);
  if (origin == INT64_MAX) origin = 0;

  std::vector<std::string> out;
  std::set<std::pair<int, int>> threads;
  out.push_back(metadata("process_name", kSpTracePid, 0, "emulated SP"));
  out.push_back(metadata("thread_name", kSpTracePid, kSpEventsTid, "restarts, boots, link"));
  out.push_back(metadata("thread_name", kSpTracePid, kUnlockedWorkTid, "SP apps' unlocked work"));
  for (const CommandRecord& rec : log) {
    threads.insert({rec.pid, rec.tid});
    const char* name = code_name(rec.code);
    const int64_t end = std::max(rec.end_ns, rec.start_ns);
    out.push_back("{\"name\":" + quoted(name != nullptr ? name : hex_code(rec.code)) +
                  ",\"cat\":\"driver\",\"ph\":\"X\",\"ts\":" + micros(rec.start_ns, origin) +
                  ",\"dur\":" + micros(end, rec.start_ns) + ",\"pid\":" + std::to_string(rec.pid) +
                  ",\"tid\":" + std::to_string(rec.tid) + ",\"args\":" + command_args(rec) + "}");
  }
  for (const TimelineEvent& e : events) {
    std::string line = "{\"name\":" + quoted(event_name(e.kind));
    if (e.kind == TimelineEvent::Kind::UnlockedWork) {
      line += ",\"cat\":\"sp\",\"ph\":\"X\",\"ts\":" + micros(e.start_ns, origin) +
              ",\"dur\":" + micros(std::max(e.end_ns, e.start_ns), e.start_ns) +
              ",\"pid\":" + std::to_string(kSpTracePid) + ",\"tid\":" + std::to_string(kUnlockedWorkTid) +
              ",\"args\":{\"channel\":" + quoted(e.channel) + ",\"caller_pid\":" + std::to_string(e.pid) +
              ",\"caller_tid\":" + std::to_string(e.tid) + "}}";
    } else if (e.kind == TimelineEvent::Kind::Fault) {
      threads.insert({e.pid, e.tid});
      const char* name = code_name(e.code);
      const char* err = errno_name(e.err);
      line += ",\"cat\":\"fault\",\"ph\":\"i\",\"s\":\"t\",\"ts\":" + micros(e.start_ns, origin) +
              ",\"pid\":" + std::to_string(e.pid) + ",\"tid\":" + std::to_string(e.tid) +
              ",\"args\":{\"command\":" + quoted(name != nullptr ? name : hex_code(e.code)) +
              ",\"errno\":" + quoted(err != nullptr ? err : std::to_string(e.err)) + "}}";
    } else {
      line += ",\"cat\":\"sp\",\"ph\":\"i\",\"s\":\"g\",\"ts\":" + micros(e.start_ns, origin) +
              ",\"pid\":" + std::to_string(kSpTracePid) + ",\"tid\":" + std::to_string(kSpEventsTid) + "}";
    }
    out.push_back(line);
  }
  std::set<int> processes;
  for (const auto& [pid, tid] : threads) {
    if (processes.insert(pid).second) out.push_back(metadata("process_name", pid, 0, "process " + std::to_string(pid)));
    out.push_back(metadata("thread_name", pid, tid, "thread " + std::to_string(tid)));
  }
  std::string json = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
  for (size_t i = 0; i < out.size(); ++i) json += out[i] + (i + 1 < out.size() ? ",\n" : "\n");
  return json + "]}\n";
}

}  // namespace emu::ctl
