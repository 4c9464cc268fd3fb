// vekar-emu: runs a command inside the sandbox with the SP emulator preloaded.
//
//   vekar-emu run [--state DIR] -- COMMAND [ARG...]
//   vekar-emu images [--state DIR] [--version V] [--uefi-apps N] [--macch-version V]
//   vekar-emu join [--state DIR] -- COMMAND [ARG...]
//   vekar-emu ctl [--state DIR] COMMAND [ARG...]
//
// Without --state the default state directory is used ($VEKAR_EMU_STATE, else
// $XDG_STATE_HOME/vekar-emu, else ~/.local/state/vekar-emu). A state directory
// is created on first use; it gets a sample firmware set whenever its vendor
// images are missing.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emu/sandbox.h"
#include "ctl_command.h"
#include "images_command.h"
#include "join_command.h"
#include "run_command.h"
#include "sample_state.h"
#include "sandbox_command_line.h"

namespace {

// The text is itself the format string and no arguments follow it, so a literal percent sign added
// here must be doubled. The stream is a parameter because the option parser gets this function as
// a callback and calls it with stdout for --help and with stderr for an error.
void usage(FILE* out) {
  fprintf(out,
          "usage: vekar-emu run [--state DIR] [--daemon UID:GID] [--trace FILE] [--cuse [--quiet]] -- COMMAND [ARG...]\n"
          "       vekar-emu images [--state DIR] [--version V] [--uefi-apps N] [--macch-version V]\n"
          "       vekar-emu join [--state DIR] -- COMMAND [ARG...]\n"
          "       vekar-emu ctl [--state DIR] COMMAND [ARG...]   (vekar-emu ctl --help: the commands)\n\n"
          "Runs COMMAND inside a private sandbox in which /dev/vekar, /dev/sp_kernel,\n"
          "/dev/tevo_utils, the utility device's sysfs files and the IAR database\n"
          "partitions are emulated. Nothing outside the sandbox is changed. One\n"
          "emulated SP and driver, in a process of their own, serve every process\n"
          "COMMAND starts.\n"
          "join runs COMMAND in the running sandbox of DIR (a second shell); ctl\n"
          "restarts the SP, injects faults and shows the command log there.\n\n"
          "  --state DIR  keep the SP's storage (DIR/sp: device key, IAR state, system\n"
          "               parameters and data), the database partitions and the vendor\n"
          "               images in DIR\n"
          "               (default: $VEKAR_EMU_STATE, $XDG_STATE_HOME/vekar-emu or\n"
          "               ~/.local/state/vekar-emu). A sample firmware set is put in\n"
          "               whenever the vendor images are missing; a non-empty\n"
          "               directory of another use is refused. One sandbox runs per\n"
          "               state directory (DIR/host.lock): a second run is refused,\n"
          "               naming the running host and the join command to use.\n"
          "  --daemon UID:GID\n"
          "               the daemon's user and group (recorded in DIR/daemon for\n"
          "               the runs after): they own the IAR database directories\n"
          "               (mode 0770) and GID is the device nodes' group (the nodes\n"
          "               are 0660, owner 1000, system; group 1000 without it)\n"
          "  --trace FILE write the driver commands' timeline to FILE when the command\n"
          "               ends (vekar-emu ctl trace: Chrome trace JSON, for\n"
          "               ui.perfetto.dev or chrome://tracing)\n"
          "  --cuse       serve the three nodes as real character devices through\n"
          "               the kernel (CUSE, device numbers 240:0-2) and the kernel's\n"
          "               DMA-BUF heap, and run COMMAND without the preload. Needs\n"
          "               root and the cuse module, and makes real device nodes:\n"
          "               for a VM or a development board, never a developer's host.\n"
          "               It says on stderr how the nodes are served, unless --quiet.\n\n"
          "VEKAR_EMU_PRELOAD=LIB preloads LIB instead of this vekar-emu's own emulator\n"
          "library into COMMAND: another build's, for a program of another architecture\n"
          "run under qemu-user (VEKAR_EMU_PRELOAD=build-armhf/emu/libvekar_emu_preload.so\n"
          "vekar-emu run -- qemu-arm-static build-armhf/tools/vekarctl link). Its devices\n"
          "are served by this vekar-emu's emulator host.\n");
}

// Only composes a path: nothing is created or checked here, so calling it before the options are
// read costs nothing when --state replaces the result. A variable that is set but empty counts as
// unset at each step.
std::string default_state_dir() {
  // Taken as it stands, with no vekar-emu component added, unlike the two fallbacks below.
  if (const char* s = getenv("VEKAR_EMU_STATE"); s != nullptr && *s) return s;
  if (const char* x = getenv("XDG_STATE_HOME"); x != nullptr && *x) return std::string(x) + "/vekar-emu";
  // With HOME=/home/u the result is /home/u/.local/state/vekar-emu; without HOME it is
  // /tmp/.local/state/vekar-emu.
  const char* home = getenv("HOME");
  return std::string(home != nullptr && *home ? home : "/tmp") + "/.local/state/vekar-emu";
}

// Finds the library through the running executable's own location, so the result does not depend
// on the working directory or on how the program was started. main calls it before run or join
// enters a sandbox, so the lookup sees the machine's own file tree.
std::string preload_path() {
  if (const char* lib = getenv("VEKAR_EMU_PRELOAD"); lib != nullptr && *lib) return lib;
  char self[PATH_MAX];
  // readlink does not terminate what it writes; the byte held back here is where the terminator
  // goes.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "libvekar_emu_preload.so";
  self[n] = '\0';
  std::string dir(self);
  // Cuts the program's name and the slash before it, since each candidate below brings its own
  // leading slash: /b/tools/vekar-emu becomes /b/tools.
  dir.erase(dir.rfind('/'));
  // The build tree keeps the library in ../emu next to tools/; an installed
  // vekar-emu finds it in the installation's private library directory.
#ifndef VEKAR_EMU_INSTALLED_PRELOAD
#define VEKAR_EMU_INSTALLED_PRELOAD "../lib/vekar/libvekar_emu_preload.so"
#endif
  // Tried in this order, the first readable one winning: beside the program, in the build tree,
  // then the installed place. For /b/tools the second candidate is
  // /b/tools/../emu/libvekar_emu_preload.so, that is /b/emu. The installed path is joined to the
  // program's directory as well, so a build that defines the macro must give it relative to there.
  for (const char* rel : {"/libvekar_emu_preload.so", "/../emu/libvekar_emu_preload.so",
                          "/" VEKAR_EMU_INSTALLED_PRELOAD}) {
    std::string p = dir + rel;
    if (access(p.c_str(), R_OK) == 0) return p;
  }
  // A bare name without a slash leaves the search to the dynamic loader's library path.
  return "libvekar_emu_preload.so";
}

}  // namespace

// Picks the subcommand from the first argument and hands on the rest, so each handler's argv
// starts after the subcommand's name. Exit status 2 stands for a usage error, as it does in the
// option parser.
int main(int argc, char** argv) {
  // Matches only in first place; a --help after run or join is answered by the parser they share.
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "images") == 0) {
    return vekar_emu::images_command(argc - 2, argv + 2, default_state_dir());
  }
  if (argc >= 2 && strcmp(argv[1], "join") == 0) {
    return vekar_emu::join_command(argc - 2, argv + 2, default_state_dir(), preload_path());
  }
  if (argc >= 2 && strcmp(argv[1], "ctl") == 0) return vekar_emu::ctl_command(argc - 2, argv + 2, default_state_dir());
  // The argc test has to come first: with no arguments argv[1] is null and must not reach strcmp.
  // Everything that is not run ends here, so a new subcommand needs its branch above this line.
  if (argc < 2 || strcmp(argv[1], "run") != 0) {
    usage(stderr);
    return 2;
  }
  vekar_emu::SandboxCommandLine line;
  // Zero and above are final exit statuses, 0 after --help included; only -1 means that line is
  // filled and the run can start. Testing for nonzero instead would run on after --help with no
  // command set.
  if (int rc = vekar_emu::parse_sandbox_command_line(argc - 2, argv + 2, default_state_dir(), usage, &line);
      rc >= 0) {
    return rc;
  }

  // The command's status comes back as this process's own. line.command points into main's argv,
  // which outlives the call.
  return vekar_emu::run_in_sandbox(line.state_dir, preload_path(), line.command, line.cuse, line.daemon,
                                   line.trace, line.quiet);
}
