// vekarctl: command-line client of the libvekar API.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "command.h"
#include "report.h"

namespace {

using vekarctl::Command;

constexpr const char kCommonKeys[] =
    "With --json (before or after the subcommand) stdout carries one JSON object per result, on one line,\n"
    "with the keys \"command\" (the subcommand), \"ok\" (true for exit status 0), \"exit\" (the exit status),\n"
    "\"result\" (the library's result), \"errno\" (the error number of a failure, EINVAL for a usage error,\n"
    "else 0), \"message\" (the error text or the usage error, else \"\") and \"routine\" (the library routine\n"
    "that failed, else \"\"), then the subcommand's own values. An unknown command has \"command\" \"\".\n";
constexpr const char kLogNote[] =
    "The library's own log (its messages on stderr) is shown with -v or when ANDROID_LOG_TAGS is set.\n";
constexpr const char kExitStatus[] =
    "Exit status: 0 success; 1 a failure the library reported (its errno text and routine on stderr);\n"
    "2 a usage error (the subcommand's usage on stderr).\n";

// "NAME ARGS": a subcommand as it is called.
std::string synopsis(const Command& c) { return std::string(c.name) + (c.usage[0] ? " " : "") + c.usage; }

// One line of a command list: the synopsis, then the help wrapped to lines of
// at most kWidth columns under its first line.
constexpr size_t kSynopsisWidth = 44;
constexpr size_t kWidth = 110;

// The help is split at spaces and words are gathered into line, which is printed when the next
// word would not fit and once more at the end.
void list_line(FILE* out, const Command& c) {
  std::string line = "  " + synopsis(c);
  // Pads to the help column, with at least one space after the synopsis. "  link" (6 characters)
  // is padded to 47; a synopsis of 50 characters makes 52 and is padded to 53, so its help starts
  // further right.
  line.resize(std::max(line.size() + 1, kSynopsisWidth + 3), ' ');
  const size_t indent = kSynopsisWidth + 3;
  std::string word;
  // The added space ends the last word, which the loop would otherwise leave unprinted.
  const std::string help = std::string(c.help) + " ";
  for (char ch : help) {
    if (ch != ' ') {
      word += ch;
      continue;
    }
    // The second condition stops a break while the line holds nothing past the indent, so a word
    // too wide for the column does not leave a blank line above it.
    if (line.size() + word.size() > kWidth && line.size() > indent) {
      fprintf(out, "%s\n", line.c_str());
      line.assign(indent, ' ');
    }
    // A space goes between words only; padding or a fresh indent already ends in one.
    if (line.size() > indent && line.back() != ' ') line += ' ';
    line += word;
    word.clear();
  }
  fprintf(out, "%s\n", line.c_str());
}

// An empty group selects every command. Otherwise the name must start with the group and a space,
// so "iar" selects "iar record" but would not select a command called "iarx". Sorting makes the
// list independent of registration order.
std::vector<Command> sorted_commands(const std::string& group) {
  std::vector<Command> cmds;
  for (const Command& c : vekarctl::commands()) {
    if (group.empty() || strncmp(c.name, (group + " ").c_str(), group.size() + 1) == 0) cmds.push_back(c);
  }
  std::sort(cmds.begin(), cmds.end(), [](const Command& a, const Command& b) { return strcmp(a.name, b.name) < 0; });
  return cmds;
}

// The caller picks the stream: stdout for help that was asked for, stderr after an error, which
// keeps this text out of the JSON on stdout.
void usage(FILE* out) {
  fprintf(out,
          "usage: vekarctl [--json] [-v] COMMAND [ARGS...] [--json]\n"
          "       vekarctl COMMAND --help | vekarctl help COMMAND\n\n"
          "Talks to the secure processor through libvekar.\n\ncommands:\n");
  for (const Command& c : sorted_commands("")) list_line(out, c);
  fprintf(out, "\nNumbers are decimal or 0x hex; HEX is hex digits, two per byte (spaces and colons allowed).\n");
  fprintf(out, "%s%s%s", kCommonKeys, kLogNote, kExitStatus);
}

void group_usage(FILE* out, const std::string& group) {
  fprintf(out, "usage: vekarctl %s SUBCOMMAND [ARGS...]\n\nsubcommands:\n", group.c_str());
  for (const Command& c : sorted_commands(group)) list_line(out, c);
}

// The help and keys texts are stored without a final full stop; it is added here.
void command_help(const Command& c) {
  printf("usage: vekarctl %s\n\n%s.\n", synopsis(c).c_str(), c.help);
  if (c.keys[0] != '\0') printf("\nJSON values: %s.\n", c.keys);
  printf("\n%s%s%s", kCommonKeys, kLogNote, kExitStatus);
}

// Groups are not registered anywhere: a word is one when some command's name starts with it and a
// space.
bool is_group(const std::string& word) { return !sorted_commands(word).empty(); }

// The command named by the first one or two words; *used is how many.
const Command* lookup(const std::vector<std::string>& words, size_t* used) {
  // Two words are tried before one, so "iar record img" finds "iar record" with *used 2 and leaves
  // "img" as its argument. The caller must pass at least one word, because words[0] is read
  // unchecked.
  if (words.size() >= 2) {
    if (const Command* c = vekarctl::find_command(words[0] + " " + words[1])) {
      *used = 2;
      return c;
    }
  }
  *used = 1;
  return vekarctl::find_command(words[0]);
}

// The device nodes the library waits for before its first command.
constexpr const char* kDeviceNodes[] = {"/dev/vekar", "/dev/sp_kernel"};

// A command that needs the SP on a machine without its device nodes fails at
// once, saying how to run it against the emulated SP, instead of waiting for
// nodes that will not come.
int refuse_without_nodes(const Command& c, const std::vector<std::string>& words) {
  // All the missing nodes are gathered so the message names them together. F_OK tests that a node
  // exists, not that it can be opened.
  std::string missing;
  for (const char* node : kDeviceNodes) {
    if (access(node, F_OK) != 0) missing += std::string(missing.empty() ? "" : ", ") + node;
  }
  if (missing.empty()) return vekarctl::kOk;
  std::string line = "vekarctl";
  for (const std::string& w : words) line += " " + w;
  return vekarctl::fail_meaning(c.name, "", -ENODEV,
                           "the SP's device nodes are missing (" + missing +
                               "); without an SP, run it against the emulated one: vekar-emu run -- " + line);
}

// The usage error of a subcommand that refused its arguments without saying
// why: their number, when the usage takes fewer or more, else their form.
void say_what_was_wrong(const Command& c, const std::vector<std::string>& args) {
  size_t least = 0, most = 0;
  bool unbounded = false;
  int depth = 0;
  std::string word;
  const std::string usage = c.usage;
  for (size_t i = 0; i <= usage.size(); ++i) {
    const char ch = i < usage.size() ? usage[i] : ' ';
    if (ch == '[') ++depth;
    if (ch != ' ' && ch != '[' && ch != ']') word += ch;
    if (ch == ']') --depth;
    if ((ch == ' ' || ch == ']') && !word.empty()) {
      if (word.find("...") != std::string::npos) unbounded = true;
      ++most;
      if (depth == 0 && ch == ' ') ++least;
      word.clear();
    }
  }
  std::string given;
  for (const std::string& a : args) given += std::string(given.empty() ? "" : " ") + a;
  const size_t count = args.size();
  if (count == 0 && least > 0) {
    vekarctl::bad_usage("arguments missing: it takes %s", c.usage);
  } else if (count < least || (count > most && !unbounded)) {
    vekarctl::bad_usage("%zu argument%s (%s) where it takes %s", count, count == 1 ? "" : "s", given.c_str(),
                        most == 0 ? "none" : c.usage);
  } else {
    vekarctl::bad_usage("'%s' is not what it takes: %s", given.c_str(), c.usage);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool help = false;
  bool verbose = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else {
      words.push_back(arg);
    }
  }
  // The library's log is the tool's own output only when asked for.
  if (!verbose && getenv("ANDROID_LOG_TAGS") == nullptr) setenv("ANDROID_LOG_TAGS", "*:s", 1);
  if (!words.empty() && words[0] == "help") {
    words.erase(words.begin());
    help = true;
  }
  if (words.empty()) {
    if (help) {
      usage(stdout);
      return vekarctl::kOk;
    }
    vekarctl::begin_report("", json);
    vekarctl::bad_usage("no command given");
    vekarctl::emit_result(vekarctl::kUsageError);
    usage(stderr);
    return vekarctl::kUsageError;
  }

  size_t used = 0;
  const Command* c = lookup(words, &used);
  if (c == nullptr) {
    const bool group = is_group(words[0]);
    if (group && help && words.size() == 1) {
      group_usage(stdout, words[0]);
      return vekarctl::kOk;
    }
    vekarctl::begin_report(group ? words[0] : "", json);
    if (!group) {
      vekarctl::bad_usage("unknown command '%s'", words[0].c_str());
    } else if (words.size() > 1) {
      vekarctl::bad_usage("unknown subcommand '%s'", words[1].c_str());
    } else {
      vekarctl::bad_usage("a subcommand is needed");
    }
    vekarctl::emit_result(vekarctl::kUsageError);
    fputc('\n', stderr);
    if (group) {
      group_usage(stderr, words[0]);
    } else {
      usage(stderr);
    }
    return vekarctl::kUsageError;
  }
  if (help) {
    command_help(*c);
    return vekarctl::kOk;
  }
  vekarctl::begin_report(c->name, json);
  int status = c->offline ? vekarctl::kOk : refuse_without_nodes(*c, words);
  if (status == vekarctl::kOk) {
    status = c->run(std::vector<std::string>(words.begin() + static_cast<long>(used), words.end()));
  }
  if (status == vekarctl::kUsageError && !vekarctl::has_message()) {
    say_what_was_wrong(*c, std::vector<std::string>(words.begin() + static_cast<long>(used), words.end()));
  }
  if (status == vekarctl::kUsageError) vekarctl::usage_message("usage: vekarctl " + synopsis(*c));
  vekarctl::emit_result(status);
  if (status == vekarctl::kUsageError) fprintf(stderr, "usage: vekarctl %s\n", synopsis(*c).c_str());
  return status;
}
