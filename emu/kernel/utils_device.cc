// The utility device /dev/tevo_utils.
#include <errno.h>

#include "kernel/devices.h"
#include "kernel/state.h"

namespace emu {

int utils_device_ioctl(uint32_t code, void* arg) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  settle(s);
  CommandRecord rec;
  rec.device = 1;
  rec.code = code;
  rec.has_record = arg != nullptr;
  int rc = -ENOSYS;
  if (int err = take_failure(s, code); err != 0) rc = -err;
  rec.result = rc;
  log_command(s, std::move(rec));
  return rc;
}

}  // namespace emu
