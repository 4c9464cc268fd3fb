// Subcommands of vekarctl. Each command file lists its own in a function
// below; commands() is all of them, the table vekarctl and its tests look
// commands up in.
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
  // Whether it works without the SP's device nodes (files, properties and
  // image files only).
  bool offline = false;
};

// Every subcommand, in the order of the files below.
const std::vector<Command>& commands();
// The subcommand called `name` ("health", "iar state"), or null.
const Command* find_command(const std::string& name);

std::vector<Command> app_commands();
std::vector<Command> channel_commands();
std::vector<Command> dma_commands();
std::vector<Command> elf_commands();
std::vector<Command> event_commands();
std::vector<Command> iar_boot_commands();
std::vector<Command> iar_commands();
std::vector<Command> iar_db_commands();
std::vector<Command> iar_update_commands();
std::vector<Command> link_commands();
std::vector<Command> service_commands();

}  // namespace vekarctl
