// The command line that `vekar-emu run` and `vekar-emu join` share:
//   [--state DIR] [--cuse] [--quiet] [--help] -- COMMAND [ARG...]
#pragma once

#include <stdio.h>

#include <string>

#include "daemon_ids.h"

namespace vekar_emu {

struct SandboxCommandLine {
  std::string state_dir;      // --state, else the default given
  bool explicit_state = false;
  bool cuse = false;          // --cuse (run only): real nodes through the kernel
  bool quiet = false;         // --quiet (run only): no notice of how the nodes are served
  DaemonIds daemon;           // --daemon UID:GID (run only)
  std::string trace;          // --trace FILE (run only)
  char** command = nullptr;   // COMMAND and its arguments, null-terminated
};

// Parses argv (after the subcommand's name). Returns -1 to go on with `out`
// filled, or the exit status: 0 after --help (usage on stdout), 2 for a usage
// error (usage on stderr).
int parse_sandbox_command_line(int argc, char** argv, const std::string& default_state, void (*usage)(FILE*),
                               SandboxCommandLine* out);

}  // namespace vekar_emu
