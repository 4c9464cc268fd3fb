// The control device /dev/vekar: decodes, logs and dispatches its commands.
#include <errno.h>
#include <string.h>

#include "kernel/commands.h"
#include "kernel/devices.h"
#include "kernel/lock_cmds.h"
#include "kernel/uapi.h"

namespace emu {
namespace {

using Handler = int (*)(State&, Lock&, void*, CommandRecord&);

Handler handler_for(uint32_t code) {
  switch (code) {
    case uapi::kLinkState: return cmd_link_state;
    case uapi::kRestartSp: return cmd_restart_sp;
    case uapi::kEnableSsr: return cmd_enable_ssr;
    case uapi::kCreateShareable: return cmd_create_shareable;
    case uapi::kRegister: return cmd_register;
    case uapi::kUnregister: return cmd_unregister;
    case uapi::kIsServerConnected: return cmd_is_server_connected;
    case uapi::kSendMessage: return cmd_send_message;
    case uapi::kGetMessage: return cmd_get_message;
    case uapi::kNextRequestSize: return cmd_next_request_size;
    case uapi::kLockDmaBuf: return cmd_lock_dma_buf;
    case uapi::kUnlockDmaBuf: return cmd_unlock_dma_buf;
    case uapi::kSendModified: return cmd_send_modified;
    default: return nullptr;
  }
}

// Commands that the emulator knows but does not model yet.
bool known(uint32_t code) {
  switch (code) {
    case uapi::kSendMessage:
    case uapi::kSendModified:
    case uapi::kNextRequestSize:
    case uapi::kGetMessage:
    case uapi::kLockDmaBuf:
    case uapi::kUnlockDmaBuf:
      return true;
    default:
      return false;
  }
}

bool needs_record(uint32_t code) { return _IOC_DIR(code) != _IOC_NONE; }

}  // namespace

std::string name_of(const char* field) { return std::string(field, strnlen(field, uapi::kNameSize - 1)); }

int control_device_ioctl(uint32_t code, void* arg) {
  State& s = state();
  Lock lock(s.mu);
  settle(s);

  CommandRecord rec;
  rec.device = 0;
  rec.code = code;
  rec.has_record = needs_record(code) && arg != nullptr;

  int rc;
  Handler handler = handler_for(code);
  if (handler == nullptr && !known(code)) {
    rc = -ENOTTY;
  } else if (needs_record(code) && arg == nullptr) {
    rc = -EFAULT;
  } else if (int err = take_failure(s, code); err != 0) {
    if (rec.has_record) rec.ch_name = name_of(static_cast<const char*>(arg));
    rc = -err;
  } else if (handler == nullptr) {
    if (rec.has_record) rec.ch_name = name_of(static_cast<const char*>(arg));
    rc = -ENOSYS;
  } else {
    rc = handler(s, lock, arg, rec);
  }
  rec.result = rc;
  log_command(s, std::move(rec));
  return rc;
}

}  // namespace emu
