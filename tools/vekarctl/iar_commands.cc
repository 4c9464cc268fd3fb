// IAR: activation with the caller's 3rd-party apps, and the IAR state.
#include <stdio.h>

#include <string>
#include <vector>

#include "command.h"
#include "iar_subcommands.h"
#include "vekar.h"

namespace {

const char* state_name(int32_t state) {
  switch (state) {
    case IAR_STATE_DISABLED:
      return "disabled";
    case IAR_STATE_INITIALIZED:
      return "initialized";
    case IAR_STATE_ACTIVATED:
      return "activated";
    case IAR_STATE_EOL:
      return "end of life";
    default:
      return "unknown";
  }
}

// activate [--app NAME=PATH]...
int activate(const std::vector<std::string>& args) {
  std::vector<std::string> names, paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--app" || i + 1 == args.size()) return 2;
    const std::string& pair = args[++i];
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) return 2;
    names.push_back(pair.substr(0, eq));
    paths.push_back(pair.substr(eq + 1));
  }
  std::vector<const char*> name_ptrs, path_ptrs;
  for (size_t i = 0; i < names.size(); ++i) {
    name_ptrs.push_back(names[i].c_str());
    path_ptrs.push_back(paths[i].c_str());
  }
  const bool with_apps = !names.empty();
  int rc = iar_activate_ex(with_apps ? path_ptrs.data() : nullptr, with_apps ? name_ptrs.data() : nullptr,
                           static_cast<uint32_t>(names.size()));
  if (rc < 0) return vekarctl::fail("iar activate", rc);
  if (rc > 0) {
    fprintf(stderr, "vekarctl: iar activate: refused by the SP, status 0x%x\n", static_cast<unsigned>(rc));
    return 1;
  }
  printf("IAR activated (%zu 3rd-party app%s)\n", names.size(), names.size() == 1 ? "" : "s");
  return 0;
}

int state(const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  int32_t value = 0;
  int rc = iar_db_get_iar_state(&value);
  if (rc != 0) return vekarctl::fail("iar state", rc);
  printf("IAR state %d (%s)\n", value, state_name(value));
  return 0;
}

int iar(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "activate") return activate(rest);
  if (args[0] == "state") return state(rest);
  if (const vekarctl::IarSubcommand* sub = vekarctl::find_iar_subcommand(args[0])) return sub->run(rest);
  return 2;
}

}  // namespace

VEKARCTL_COMMAND("iar", "activate [--app NAME=PATH]... | state | status | recovery-needed | recover | boot-check | load-fw-cmac | fw-updated | update",
                 "activate IAR with the named 3rd-party apps, or print the IAR state", iar);
