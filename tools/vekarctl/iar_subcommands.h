// Subcommands of "vekarctl iar" that live in files of their own: each file
// registers its own with VEKARCTL_IAR_SUBCOMMAND, and the "iar" command runs
// the one named by its first argument.
#pragma once

#include <string>
#include <vector>

#include "command.h"

namespace vekarctl {

struct IarSubcommand {
  const char* name;
  Handler run;  // with the arguments after the subcommand's name
};

inline std::vector<IarSubcommand>& iar_subcommands() {
  static std::vector<IarSubcommand> list;
  return list;
}

inline const IarSubcommand* find_iar_subcommand(const std::string& name) {
  for (const IarSubcommand& sub : iar_subcommands()) {
    if (name == sub.name) return &sub;
  }
  return nullptr;
}

struct IarSubcommandRegistrar {
  explicit IarSubcommandRegistrar(IarSubcommand sub) { iar_subcommands().push_back(sub); }
};

}  // namespace vekarctl

#define VEKARCTL_IAR_SUBCOMMAND(name, fn) \
  static ::vekarctl::IarSubcommandRegistrar VEKARCTL_CONCAT(vekarctl_iar_reg_, __LINE__)({name, fn})
