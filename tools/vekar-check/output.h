// What vekar-check prints: a table on a terminal-friendly layout with a
// summary line, or one JSON object per line (each check, then the summary).
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "runner.h"

namespace vekar_check {

const char* result_name(Result r);

// `text` as a JSON string, quotes included.
std::string json_string(const std::string& text);

struct Summary {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  double duration_ms = 0;
  int exit_status = 0;
};
Summary summarize(const std::vector<CheckRun>& runs, double duration_ms);

// The table: its head, one entry (two lines) per check, the summary line.
void print_table_head(FILE* out);
void print_table_row(FILE* out, const CheckRun& run);
void print_table_summary(FILE* out, const Summary& s);

// JSON lines.
std::string json_check(const CheckRun& run);
std::string json_summary(const Summary& s);

// --list: the checks without running them.
void print_list(FILE* out, const std::vector<Check>& checks, bool json);

}  // namespace vekar_check
