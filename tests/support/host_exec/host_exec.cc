// vekar_host_exec COMMAND [ARG...]: starts a host program (a shell, cat)
// from a sandbox of a cross build's vekar-emu, which runs under qemu-user.
//
// vekar-emu hands the commands it starts its emulator library of the
// target's architecture in LD_PRELOAD. A host program's loader refuses that
// library with a warning on stderr. This program, a target program itself,
// moves the preload from the environment into qemu-user's list of variables
// for the target (QEMU_SET_ENV): the host program starts without it, and
// every target program it starts through qemu-user gets it back, as when
// vekar-emu had started that program itself.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: vekar_host_exec COMMAND [ARG...]\n");
    return 2;
  }
  if (const char* preload = getenv("LD_PRELOAD"); preload != nullptr && *preload) {
    // qemu-user's list separates its entries with commas.
    if (strchr(preload, ',') != nullptr) {
      fprintf(stderr, "vekar_host_exec: LD_PRELOAD holds a comma: %s\n", preload);
      return 2;
    }
    std::string set = std::string("LD_PRELOAD=") + preload;
    if (const char* old = getenv("QEMU_SET_ENV"); old != nullptr && *old) set = std::string(old) + "," + set;
    if (setenv("QEMU_SET_ENV", set.c_str(), 1) != 0 || unsetenv("LD_PRELOAD") != 0) {
      fprintf(stderr, "vekar_host_exec: cannot change the environment: %s\n", strerror(errno));
      return 2;
    }
  }
  execvp(argv[1], argv + 1);
  fprintf(stderr, "vekar_host_exec: cannot run %s: %s\n", argv[1], strerror(errno));
  return 127;
}
