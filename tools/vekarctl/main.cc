// vekarctl: command-line client of the libvekar API.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "command.h"

namespace vekarctl {

std::vector<Command>& commands() {
  static std::vector<Command> all;
  return all;
}

int fail(const std::string& what, int err) {
  fprintf(stderr, "vekarctl: %s: error %d (%s)\n", what.c_str(), err, strerror(err < 0 ? -err : err));
  return 1;
}

}  // namespace vekarctl

namespace {

// "NAME ARGS": a subcommand as it is called.
std::string synopsis(const vekarctl::Command& c) { return std::string(c.name) + (c.usage[0] ? " " : "") + c.usage; }

void usage(FILE* out) {
  auto cmds = vekarctl::commands();
  std::sort(cmds.begin(), cmds.end(), [](auto& a, auto& b) { return strcmp(a.name, b.name) < 0; });
  fprintf(out, "usage: vekarctl COMMAND [ARGS...]\n\nTalks to the secure processor through libvekar.\n\ncommands:\n");
  for (auto& c : cmds) fprintf(out, "  %-34s %s\n", synopsis(c).c_str(), c.help);
  fprintf(out, "\nThe exit status is 0 on success, 1 with the library's error and 2 for a usage error.\n");
}

int run(const vekarctl::Command& c, const std::vector<std::string>& args) {
  int status = c.run(args);
  if (status == vekarctl::kUsageError) {
    fprintf(stderr, "usage: vekarctl %s\n", synopsis(c).c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return vekarctl::kUsageError;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout);
    return 0;
  }
  for (auto& c : vekarctl::commands()) {
    if (name == c.name) return run(c, std::vector<std::string>(argv + 2, argv + argc));
  }
  fprintf(stderr, "vekarctl: unknown command '%s'\n\n", name.c_str());
  usage(stderr);
  return vekarctl::kUsageError;
}
