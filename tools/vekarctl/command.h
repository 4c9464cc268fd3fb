// Subcommands of vekarctl. Each file registers its own with VEKARCTL_COMMAND.
#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace vekarctl {

// Runs a subcommand with its arguments (the name excluded); returns the exit
// status: kOk, kFailed after a failure it reported, or kUsageError, after
// which vekarctl prints the subcommand's usage.
using Handler = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;   // one word, or a group's word and the subcommand's ("iar state")
  const char* usage;  // the arguments, for --help and a usage error
  const char* help;   // what it does, one line
  const char* keys;   // its own JSON values ("key: meaning; ..."), or ""
  Handler run;
};

std::vector<Command>& commands();

struct Registrar {
  explicit Registrar(Command c) { commands().push_back(c); }
};

}  // namespace vekarctl

#define VEKARCTL_CONCAT2(a, b) a##b
#define VEKARCTL_CONCAT(a, b) VEKARCTL_CONCAT2(a, b)
#define VEKARCTL_COMMAND(name, usage, help, keys, fn) \
  static ::vekarctl::Registrar VEKARCTL_CONCAT(vekarctl_reg_, __LINE__)({name, usage, help, keys, fn})
