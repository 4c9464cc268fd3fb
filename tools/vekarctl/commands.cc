/*
 * Joins the command lists of all groups into one table and finds a command in it by its exact
 * name. The table is built on the first call of commands(), and lookups go through that same
 * table.
 */
#include "command.h"

namespace vekarctl {

const std::vector<Command>& commands() {
  // A function-local static: the lambda runs once, and the vector is const from then on, so the
  // pointers find_command returns into it stay valid.
  static const std::vector<Command> all = [] {
    std::vector<Command> out;
    for (auto* group : {app_commands, channel_commands, dma_commands, elf_commands, event_commands,
                        iar_boot_commands, iar_commands, iar_db_commands, iar_update_commands, link_commands,
                        service_commands}) {
      for (const Command& c : group()) out.push_back(c);
    }
    return out;
  }();
  return all;
}

const Command* find_command(const std::string& name) {
  for (const Command& c : commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace vekarctl
