// The ioctl symbol of the process: commands on the emulator's device nodes are
// served here, or by the forwarder installed (kernel/interposer.h); every
// other descriptor goes to the kernel unchanged.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "kernel/dispatch.h"
#include "kernel/interposer.h"
#include "kernel/nodes.h"

namespace emu {
// Referenced by power_on() so that a static link always takes this object,
// even when a runtime linked before it (a sanitizer's) defines ioctl too.
int interposer_anchor = 0;

namespace {
std::atomic<CommandForwarder> g_forwarder{nullptr};
}  // namespace

void set_command_forwarder(CommandForwarder forwarder) { g_forwarder.store(forwarder); }

}  // namespace emu

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  // The third argument is taken whether or not the caller passed one, as the
  // kernel does: a command without a record shows what the register held.
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);

  emu::Device device;
  emu::FdIdentity seen;
  switch (emu::classify_fd(fd, &seen)) {
    case emu::FdKind::Control: device = emu::Device::Control; break;
    case emu::FdKind::Utils: device = emu::Device::Utils; break;
    case emu::FdKind::DmaBuf: device = emu::Device::DmaBuf; break;
    case emu::FdKind::Other:
    default:
      return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
  }
  const auto code = static_cast<uint32_t>(request);
  const emu::CommandForwarder forward = emu::g_forwarder.load(std::memory_order_relaxed);
  int rc = forward != nullptr ? forward(device, seen, code, arg) : emu::dispatch(device, fd, code, arg);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  return rc;
}
