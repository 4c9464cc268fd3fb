// Subcommands of vekarctl. Each file registers its own with VEKARCTL_COMMAND.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vekarctl {

// Exit status of a subcommand called with arguments it does not take; vekarctl
// then prints that subcommand's usage line.
constexpr int kUsageError = 2;

// Runs a subcommand with its arguments (the name excluded); returns the exit
// status: 0, 1 after a failure it reported, or kUsageError.
using Handler = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* usage;  // arguments, for --help and a usage error
  const char* help;   // one line
  Handler run;
};

std::vector<Command>& commands();

struct Registrar {
  explicit Registrar(Command c) { commands().push_back(c); }
};

// Reports a library failure ("vekarctl: what: error N (text)") and returns 1.
int fail(const std::string& what, int err);

}  // namespace vekarctl

#define VEKARCTL_CONCAT2(a, b) a##b
#define VEKARCTL_CONCAT(a, b) VEKARCTL_CONCAT2(a, b)
#define VEKARCTL_COMMAND(name, usage, help, fn) \
  static ::vekarctl::Registrar VEKARCTL_CONCAT(vekarctl_reg_, __LINE__)({name, usage, help, fn})
