// vekar-check: the bring-up checker. Asks the device's drivers and SP
// firmware, through libvekar and the drivers' own commands, whether they
// behave as the library relies on, and says what holds and what does not.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "vekar.h"

#include "check.h"
#include "output.h"
#include "runner.h"

namespace {

using vekar_check::Check;
using vekar_check::Options;

// A script can tell a failed check (1) from a wrong command line (2), so the two values must stay
// distinct.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void usage(FILE* out) {
  fprintf(out,
          "usage: vekar-check [-v] [--json] [--only GROUP]... [--echo CHANNEL] [--sysparam ID[,ID...]]\n"
          "                   [--timeout MS] [--allow-restart] [--allow-load FILE]\n"
          "       vekar-check --list [--json] [--only GROUP]...\n"
          "       vekar-check --help\n"
          "\n"
          "Checks that the SP's kernel drivers and firmware on this device behave as libvekar relies on,\n"
          "through the library and, where the point is the driver's own answer, through single driver\n"
          "commands. Each check runs in a process of its own with a time bound and is reported PASS, FAIL\n"
          "or SKIP (a need not met, or a destructive option not given) with what was seen and its duration.\n"
          "\n"
          "options:\n"
          "  --json              one JSON object per line: each check (type \"check\": check, group,\n"
          "                      statement, result, reason, duration_ms), then the summary (type\n"
          "                      \"summary\": checks, passed, failed, skipped, duration_ms, exit)\n"
          "  --list              list the checks (name, the option a destructive one needs, statement)\n"
          "                      without running them; with --json one object per check (type \"check\",\n"
          "                      check, group, statement, bound_ms, option: \"\" or the option it needs)\n"
          "  --only GROUP        run only the checks of GROUP (repeatable)\n"
          "  --echo CHANNEL      the channel of an SP app that answers every request with its own bytes\n"
          "                      (default sp_echo); without one the messaging and DMA exchange checks SKIP\n"
          "  --sysparam IDS      the read-only system parameters to read, comma-separated (default 1,2,3)\n"
          "  --timeout MS        the time bound of every check (default: each check's own, 5 to 180 s);\n"
          "                      a check still running then is ended and reported FAIL \"timed out\"\n"
          "  --allow-restart     also run the checks that restart the SP and set the SSR setting\n"
          "  --allow-load FILE   also load the app image FILE into the SP and talk to it; its channel is\n"
          "                      the file's base name up to its first dot\n"
          "  -v, --verbose       also show the library's own log on stderr (as does ANDROID_LOG_TAGS set)\n"
          "  --help              this text\n"
          "\n"
          "Without --allow-restart and --allow-load nothing persistent is changed: the checks register\n"
          "and release channels of their own (named vchk_...), exchange messages, allocate and release\n"
          "DMA buffers and read files; they write no file.\n"
          "\n"
          "groups:\n");
  for (const vekar_check::Group& g : vekar_check::groups()) fprintf(out, "  %-19s %s\n", g.name, g.about);
  fprintf(out,
          "\n"
          "Exit status: 0 no check failed; 1 a check failed; 2 a usage error (the usage on stderr).\n");
}

// Returns the exit status, so main can report the error and leave in one statement.
int bad_usage(const std::string& why) {
  fprintf(stderr, "vekar-check: %s\n\n", why.c_str());
  usage(stderr);
  return kExitUsage;
}

bool parse_u32(const std::string& text, uint32_t max, uint32_t* out) {
  // Ten characters are enough for the largest 32-bit value in decimal, 4294967295, and in
  // hexadecimal, 0xFFFFFFFF.
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes the base from the prefix: "16" and "0x10" are both 16, while "010" is 8.
  const unsigned long long v = strtoull(text.c_str(), &end, 0);
  // Requires the whole text to be used, so "5s" is refused. strtoull accepts a minus sign and
  // wraps the value around, hence the separate test for it. On failure *out is not written.
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Replaces the previous list, so given ids take the place of the defaults and are not added to
// them. After a failure the list may hold the ids read so far; main exits in that case.
bool parse_ids(const std::string& text, std::vector<int32_t>* ids) {
  ids->clear();
  size_t pos = 0;
  // The test includes pos == size so that the empty word after a trailing comma is still looked
  // at: "1," reads 1, then an empty word that parse_u32 refuses. "1,,3" fails the same way.
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string word = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    uint32_t id = 0;
    // Limited to INT32_MAX because the ids are stored signed; a larger one would turn negative in
    // the cast below.
    if (!parse_u32(word, INT32_MAX, &id)) return false;
    ids->push_back(static_cast<int32_t>(id));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return !ids->empty();
}

bool known_group(const std::string& name) {
  for (const vekar_check::Group& g : vekar_check::groups()) {
    if (name == g.name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool json = false;
  bool list = false;
  bool verbose = false;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    auto value = [&]() { return std::string(argv[++i]); };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return kExitOk;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--allow-restart") {
      options.allow_restart = true;
    } else if (arg == "--only" || arg == "--echo" || arg == "--sysparam" || arg == "--timeout" ||
               arg == "--allow-load") {
      if (!has_value) return bad_usage(arg + " needs a value");
      const std::string v = value();
      if (arg == "--only") {
        if (!known_group(v)) return bad_usage("unknown group '" + v + "'");
        only.push_back(v);
      } else if (arg == "--echo") {
        if (v.empty() || v.size() >= VEKAR_CH_NAME_SIZE) return bad_usage("--echo needs a channel name of 1 to 31 characters");
        options.echo_channel = v;
      } else if (arg == "--sysparam") {
        if (!parse_ids(v, &options.sysparam_ids)) return bad_usage("--sysparam needs ids such as 1,2,3");
      } else if (arg == "--timeout") {
        if (!parse_u32(v, 3600u * 1000u, &options.timeout_ms) || options.timeout_ms == 0) {
          return bad_usage("--timeout needs a number of milliseconds from 1 to 3600000");
        }
      } else {
        if (v.empty()) return bad_usage("--allow-load needs a file");
        options.load_file = v;
      }
    } else {
      return bad_usage("unknown argument '" + arg + "'");
    }
  }

  // The checks' results are the output; the library's log (its messages about
  // the very failures a check provokes) only when asked for.
  if (!verbose && getenv("ANDROID_LOG_TAGS") == nullptr) setenv("ANDROID_LOG_TAGS", "*:s", 1);

  std::vector<Check> checks;
  for (const Check& c : vekar_check::all_checks()) {
    bool chosen = only.empty();
    for (const std::string& g : only) chosen = chosen || g == c.group;
    if (chosen) checks.push_back(c);
  }
  if (list) {
    vekar_check::print_list(stdout, checks, json);
    return kExitOk;
  }

  const auto start = std::chrono::steady_clock::now();
  if (!json) vekar_check::print_table_head(stdout);
  const std::vector<vekar_check::CheckRun> runs =
      vekar_check::run_checks(checks, options, [json](const vekar_check::CheckRun& run) {
        if (json) {
          printf("%s\n", vekar_check::json_check(run).c_str());
          fflush(stdout);
        } else {
          vekar_check::print_table_row(stdout, run);
        }
      });
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const vekar_check::Summary summary = vekar_check::summarize(runs, ms);
  if (json) {
    printf("%s\n", vekar_check::json_summary(summary).c_str());
  } else {
    vekar_check::print_table_summary(stdout, summary);
  }
  fflush(stdout);
  return summary.exit_status == 0 ? kExitOk : kExitFailed;
}
