// The program the fork-and-exec case runs, with an empty environment: on the
// descriptor of /dev/vekar it inherited (argv[1]) it registers argv[2], asks
// whether the echo app is there, and ends holding the registration.
// Exit status: 0, or the step that failed (2 to 4).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include "records.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int fd = atoi(argv[1]);
  vekar_check::name_cmd reg = {};
  strncpy(reg.ch_name, argv[2], sizeof(reg.ch_name) - 1);
  if (ioctl(fd, vekar_check::kRegister, &reg) != 0) {
    fprintf(stderr, "kernel_child: register %s on descriptor %d: %s\n", argv[2], fd, strerror(errno));
    return 3;
  }
  vekar_check::name_cmd echo = {};
  strncpy(echo.ch_name, "sp_echo", sizeof(echo.ch_name) - 1);
  const int connected = ioctl(fd, vekar_check::kIsServerConnected, &echo);
  if (connected != 1) {
    fprintf(stderr, "kernel_child: is sp_echo's server connected: %d (%s)\n", connected, strerror(errno));
    return 4;
  }
  return 0;
}
