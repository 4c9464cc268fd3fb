// The ioctl symbol of the process: commands on the emulator's device nodes are
// served here; every other descriptor goes to the kernel unchanged.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel/devices.h"
#include "kernel/nodes.h"

namespace emu {
// Referenced by power_on() so that a static link always takes this object,
// even when a runtime linked before it (a sanitizer's) defines ioctl too.
int interposer_anchor = 0;
}  // namespace emu

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);

  int rc;
  switch (emu::classify_fd(fd)) {
    case emu::FdKind::Control:
      rc = emu::control_device_ioctl(static_cast<uint32_t>(request), arg);
      break;
    case emu::FdKind::Utils:
      rc = emu::utils_device_ioctl(static_cast<uint32_t>(request), arg);
      break;
    case emu::FdKind::DmaBuf:
      rc = emu::dma_buf_ioctl(fd, static_cast<uint32_t>(request), arg);
      break;
    case emu::FdKind::Other:
    default:
      return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
  }
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return rc;
}
