// Runs vekar-check under vekar-emu in a state directory of the test's own
// sandbox, after a shell line that injects faults, and reads its JSON lines
// and its table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ctl_run.h"
#include "json_reader.h"
#include "run_command.h"

namespace check_test {

// "vekar-emu run --state /.vekar-emu/STATE -- sh -c 'SETUP; vekar-check ARGS'".
// SETUP may call `ctl ...` (the sandbox's own vekar-emu ctl) and must not
// hold single quotes.
inline ctl_test::Output run_checker(const std::string& state, const std::string& setup, const std::string& args) {
  std::string script = "ctl() { " + vekar_test::vekar_emu_command() + " ctl \"$@\" || exit 99; }; ";
  if (!setup.empty()) script += setup + " || exit 98; ";
  script += "exec " + vekar_test::vekar_check_command() + " " + args;
  return ctl_test::run_split(vekar_test::vekar_emu_shell(state, script));
}

// One check as the JSON output gives it.
struct CheckLine {
  std::string group;
  std::string statement;
  std::string result;
  std::string reason;
  double duration_ms = 0;
};

struct Report {
  std::vector<std::string> order;          // check names as they came
  std::map<std::string, CheckLine> checks;
  json_test::Value summary;                // the summary object
  std::string error;                       // why the output is not a report
};

inline Report parse_json(const std::string& out) {
  Report r;
  std::vector<json_test::Value> lines;
  if (!json_test::read_lines(out, &lines, &r.error)) return r;
  for (size_t i = 0; i < lines.size(); ++i) {
    const json_test::Value& v = lines[i];
    if (v["type"].text == "summary") {
      if (i + 1 != lines.size()) r.error = "the summary is not the last line";
      r.summary = v;
      continue;
    }
    if (v["type"].text != "check" || v["check"].kind != json_test::Value::kString) {
      r.error = "a line is neither a check nor the summary";
      return r;
    }
    r.order.push_back(v["check"].text);
    r.checks[v["check"].text] = {v["group"].text, v["statement"].text, v["result"].text, v["reason"].text,
                                 v["duration_ms"].number};
  }
  if (r.summary.kind != json_test::Value::kObject) r.error = "no summary line";
  return r;
}

// The names of the checks with this result.
inline std::vector<std::string> with_result(const Report& r, const std::string& result) {
  std::vector<std::string> names;
  for (const std::string& name : r.order) {
    if (r.checks.at(name).result == result) names.push_back(name);
  }
  return names;
}

}  // namespace check_test
