/*
 * Formats check results in two forms, a table with aligned columns and one JSON object per line.
 * The print functions write to the given stream, while json_check and json_summary return strings
 * without a newline, which the caller has to add. Totals come from summarize, whose result feeds
 * either form. Text that enters JSON goes through json_string; the table gets it unescaped.
 */
#include "output.h"

namespace vekar_check {
namespace {

// A minimum width, since printf pads but doesn't cut: a longer name pushes the later columns of
// its row to the right.
constexpr int kNameWidth = 30;

// Empty for Destructive::No, so the NEEDS column stays blank and the JSON option is an empty
// string.
const char* destructive_name(Destructive d) {
  switch (d) {
    case Destructive::No: return "";
    case Destructive::Restart: return "--allow-restart";
    case Destructive::Load: return "--allow-load";
  }
  return "";
}

std::string number(double value) {
  char text[32];
  snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

}  // namespace

const char* result_name(Result r) {
  switch (r) {
    case Result::Pass: return "PASS";
    case Result::Fail: return "FAIL";
    case Result::Skip: return "SKIP";
  }
  return "FAIL";
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    // Without the cast, a byte such as 0xC3 in a signed char would be negative and print as
    // ffffffc3 instead of 00c3.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      // Reasons are ASCII; any other byte (a file name's) is escaped as is.
      char esc[8];
      snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

Summary summarize(const std::vector<CheckRun>& runs, double duration_ms) {
  Summary s;
  for (const CheckRun& r : runs) {
    switch (r.outcome.result) {
      case Result::Pass: ++s.passed; break;
      case Result::Fail: ++s.failed; break;
      case Result::Skip: ++s.skipped; break;
    }
  }
  s.duration_ms = duration_ms;
  // Skips don't fail a run: 5 passed and 3 skipped give 0, one failure gives 1. An empty run also
  // gives 0.
  s.exit_status = s.failed > 0 ? 1 : 0;
  return s;
}

void print_table_head(FILE* out) {
  fprintf(out, "%-6s %-*s %10s  %s\n", "RESULT", kNameWidth, "CHECK", "TIME", "STATEMENT / WHAT WAS SEEN");
}

void print_table_row(FILE* out, const CheckRun& run) {
  fprintf(out, "%-6s %-*s %7s ms  %s\n", result_name(run.outcome.result), kNameWidth, run.check.full_name().c_str(),
          number(run.duration_ms).c_str(), run.check.statement);
  // Indented by 50 columns to start under the statement: 6 + 1 + 30 + 1 + 10 + 2, with the time
  // and its unit as the 10.
  if (!run.outcome.reason.empty()) fprintf(out, "%-*s -> %s\n", kNameWidth + 20, "", run.outcome.reason.c_str());
  fflush(out);
}

void print_table_summary(FILE* out, const Summary& s) {
  fprintf(out, "\n%d checks: %d passed, %d failed, %d skipped in %.2f s\n", s.passed + s.failed + s.skipped,
          s.passed, s.failed, s.skipped, s.duration_ms / 1000.0);
  fflush(out);
}

std::string json_check(const CheckRun& run) {
  return "{\"type\":\"check\",\"check\":" + json_string(run.check.full_name()) +
         ",\"group\":" + json_string(run.check.group) + ",\"statement\":" + json_string(run.check.statement) +
         ",\"result\":" + json_string(result_name(run.outcome.result)) +
         ",\"reason\":" + json_string(run.outcome.reason) + ",\"duration_ms\":" + number(run.duration_ms) + "}";
}

std::string json_summary(const Summary& s) {
  return "{\"type\":\"summary\",\"checks\":" + std::to_string(s.passed + s.failed + s.skipped) +
         ",\"passed\":" + std::to_string(s.passed) + ",\"failed\":" + std::to_string(s.failed) +
         ",\"skipped\":" + std::to_string(s.skipped) + ",\"duration_ms\":" + number(s.duration_ms) +
         ",\"exit\":" + std::to_string(s.exit_status) + "}";
}

// With no checks the table form still prints its heading, and the JSON form prints nothing.
void print_list(FILE* out, const std::vector<Check>& checks, bool json) {
  if (!json) fprintf(out, "%-*s %-16s %s\n", kNameWidth, "CHECK", "NEEDS", "STATEMENT");
  for (const Check& c : checks) {
    if (json) {
      fprintf(out, "{\"type\":\"check\",\"check\":%s,\"group\":%s,\"statement\":%s,\"bound_ms\":%u,\"option\":%s}\n",
              json_string(c.full_name()).c_str(), json_string(c.group).c_str(), json_string(c.statement).c_str(),
              c.bound_ms, json_string(destructive_name(c.destructive)).c_str());
    } else {
      fprintf(out, "%-*s %-16s %s\n", kNameWidth, c.full_name().c_str(), destructive_name(c.destructive), c.statement);
    }
  }
}

}  // namespace vekar_check
