/*
 * Turns the arguments before -- into a SandboxCommandLine and leaves those after it untouched for
 * the command. One loop walks the options, and the first mistake prints its reason and the
 * caller's usage text and ends the parse. The run-only options are accepted here for join too,
 * which looks at cuse and quiet afterwards and refuses them itself.
 */
#include "sandbox_command_line.h"

#include <string.h>

namespace vekar_emu {

int parse_sandbox_command_line(int argc, char** argv, const std::string& default_state, void (*usage)(FILE*),
                               SandboxCommandLine* out) {
  out->state_dir = default_state;
  out->explicit_state = false;
  out->cuse = false;
  out->quiet = false;
  int i = 0;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(argv[i], "--state") == 0 && i + 1 < argc) {
      out->state_dir = argv[++i];
      out->explicit_state = true;
    } else if (strcmp(argv[i], "--cuse") == 0) {
      out->cuse = true;
    } else if (strcmp(argv[i], "--quiet") == 0) {
      // An empty file name falls through to the error branch, because an empty trace means no
      // trace to run_in_sandbox.
      out->quiet = true;
    } else if (strcmp(argv[i], "--trace") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
      out->trace = argv[++i];
    } else if (strcmp(argv[i], "--daemon") == 0 && i + 1 < argc) {
      if (!parse_daemon_ids(argv[++i], &out->daemon)) {
        fprintf(stderr, "vekar-emu: --daemon takes UID:GID (numbers), not '%s'\n", argv[i]);
        usage(stderr);
        return 2;
      }
    } else {
      const bool option = argv[i][0] == '-';
      // Reached by these three only when their value is missing, as the branches above take them
      // otherwise.
      const bool takes_value = strcmp(argv[i], "--state") == 0 || strcmp(argv[i], "--trace") == 0 ||
                               strcmp(argv[i], "--daemon") == 0;
      if (takes_value) {
        fprintf(stderr, "vekar-emu: %s needs a value\n", argv[i]);
      } else if (option) {
        fprintf(stderr, "vekar-emu: unknown option '%s'\n", argv[i]);
      } else {
        fprintf(stderr, "vekar-emu: '%s' before --: the command goes after --\n", argv[i]);
      }
      usage(stderr);
      return 2;
    }
  }
  // Covers both a missing -- and one with nothing after it: either way i has reached argc.
  if (i >= argc) {
    fprintf(stderr, "vekar-emu: no command given (it goes after --)\n");
    usage(stderr);
    return 2;
  }
  // Not copied: this points into argv, whose closing null also ends the command's list for execvp.
  out->command = argv + i;
  return -1;
}

}  // namespace vekar_emu
