// The utility device /dev/tevo_utils: SP events, the SSR setting and the
// firmware-CMAC table.
//
// An event is signalled for the rest of the SP's current boot: a restart
// clears every event, and the SP signals "pil_called" (event 0) at the end of
// every boot. A wait's time-out is in seconds; 0 answers at once.
#include <errno.h>
#include <linux/ioctl.h>
#include <string.h>

#include "emu/control.h"
#include "kernel/devices.h"
#include "kernel/state.h"

namespace emu {
namespace {

struct event_wait_cmd {
  uint32_t event_id;
  uint32_t timeout;
  uint32_t status;
};
struct event_signal_cmd {
  uint32_t event_id;
  uint32_t status;
};
struct ssr_state_cmd {
  uint32_t disable_ssr;
};
struct fw_cmac_cmd {
  uint64_t table;
  uint64_t length;
};
static_assert(sizeof(event_wait_cmd) == 12);
static_assert(sizeof(event_signal_cmd) == 8);
static_assert(sizeof(fw_cmac_cmd) == 16);

constexpr uint32_t kWaitEvent = _IOWR('S', 0x02, event_wait_cmd);
constexpr uint32_t kSignalEvent = _IOWR('S', 0x03, event_signal_cmd);
constexpr uint32_t kIsEventSignaled = _IOWR('S', 0x04, event_signal_cmd);
constexpr uint32_t kSetSsrState = _IOWR('S', 0x05, ssr_state_cmd);
constexpr uint32_t kFwCmac = _IOWR('S', 0x06, fw_cmac_cmd);
static_assert(kWaitEvent == 0xC00C5302u);
static_assert(kSignalEvent == 0xC0085303u);
static_assert(kIsEventSignaled == 0xC0085304u);
static_assert(kSetSsrState == 0xC0045305u);
static_assert(kFwCmac == 0xC0105306u);

constexpr uint32_t kPilCalled = 0;

// The boot an event signalled now belongs to (during a boot: the coming one).
uint64_t current_boot(const State& s) { return s.booting ? s.boot_count + 1 : s.boot_count; }

bool override_status(State& s, uint32_t code, uint32_t* status) {
  for (auto it = s.event_status_overrides.begin(); it != s.event_status_overrides.end(); ++it) {
    if (it->first != code) continue;
    *status = it->second;
    s.event_status_overrides.erase(it);
    return true;
  }
  return false;
}

int wait_event(State& s, std::unique_lock<std::mutex>& lock, event_wait_cmd* cmd) {
  if (override_status(s, kWaitEvent, &cmd->status)) return 0;
  const uint32_t id = cmd->event_id;
  if (event_is_signaled(s, id)) {
    cmd->status = kEventStatusSignaled;
    return 0;
  }
  if (cmd->timeout == 0) {
    cmd->status = kEventStatusTimeout;
    return 0;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(cmd->timeout);
  const uint64_t abort_epoch = s.event_abort_epoch;
  for (;;) {
    int rc = wait_for_change(lock, &deadline);
    if (event_is_signaled(s, id)) {
      cmd->status = kEventStatusSignaled;
      return 0;
    }
    if (s.event_abort_epoch != abort_epoch) {
      cmd->status = kEventStatusAborted;
      return 0;
    }
    if (rc == -EINTR) return rc;
    if (rc == -ETIMEDOUT) {
      cmd->status = kEventStatusTimeout;
      return 0;
    }
  }
}

int handle(State& s, std::unique_lock<std::mutex>& lock, uint32_t code, void* arg) {
  switch (code) {
    case kWaitEvent:
      return wait_event(s, lock, static_cast<event_wait_cmd*>(arg));
    case kSignalEvent: {
      auto* cmd = static_cast<event_signal_cmd*>(arg);
      if (override_status(s, code, &cmd->status)) return 0;
      signal_event_locked(s, cmd->event_id);
      cmd->status = kEventStatusSignaled;
      return 0;
    }
    case kIsEventSignaled: {
      auto* cmd = static_cast<event_signal_cmd*>(arg);
      if (override_status(s, code, &cmd->status)) return 0;
      cmd->status = event_is_signaled(s, cmd->event_id) ? kEventStatusSignaled : kEventStatusNotSignaled;
      return 0;
    }
    case kSetSsrState:
      s.ssr_state = static_cast<ssr_state_cmd*>(arg)->disable_ssr;
      return 0;
    case kFwCmac: {
      auto* cmd = static_cast<fw_cmac_cmd*>(arg);
      if (cmd->length != kFwCmacTableSize) return -EINVAL;
      if (cmd->table == 0) return -EFAULT;
      const auto* table = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(cmd->table));
      s.fw_cmac_table = std::vector<uint8_t>(table, table + kFwCmacTableSize);
      ++s.fw_cmac_loads;
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

bool known(uint32_t code) {
  return code == kWaitEvent || code == kSignalEvent || code == kIsEventSignaled || code == kSetSsrState ||
         code == kFwCmac;
}

// The SP signals "pil_called" at the end of every boot. Installed before any
// power-on (including the one a preload constructor makes).
__attribute__((constructor(101))) void install_boot_hook() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.boot_hooks.push_back([](State& st) {
    signal_event_locked(st, kPilCalled);
    st.dma_locks.clear();  // the SP lost whatever it held
  });
}

}  // namespace

bool event_is_signaled(const State& s, uint32_t id) {
  auto it = s.events.find(id);
  return it != s.events.end() && it->second.signaled && it->second.boot == current_boot(s);
}

void signal_event_locked(State& s, uint32_t id) {
  EventState& ev = s.events[id];
  ev.signaled = true;
  ev.boot = current_boot(s);
  notify_all_waiters();
}

int utils_device_ioctl(uint32_t code, void* arg) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  settle(s);
  CommandRecord rec;
  rec.device = 1;
  rec.code = code;
  rec.has_record = arg != nullptr;
  int rc;
  if (!known(code)) {
    rc = -ENOTTY;
  } else if (arg == nullptr) {
    rc = -EFAULT;
  } else {
    const auto* bytes = static_cast<const uint8_t*>(arg);
    rec.payload.assign(bytes, bytes + _IOC_SIZE(code));
    if (int err = take_failure(s, code); err != 0) {
      rc = -err;
    } else {
      rc = handle(s, lock, code, arg);
    }
  }
  rec.result = rc;
  log_command(s, std::move(rec));
  return rc;
}

}  // namespace emu

// ---- Control API ----
namespace emu {

void signal_event(uint32_t id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  settle(s);
  signal_event_locked(s, id);
}

void clear_event(uint32_t id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.events.erase(id);
}

bool event_signaled(uint32_t id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  settle(s);
  return event_is_signaled(s, id);
}

void abort_event_waits() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.event_abort_epoch;
  notify_all_waiters();
}

void override_next_event_status(uint32_t code, uint32_t status) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.event_status_overrides.emplace_back(code, status);
}

std::optional<uint32_t> ssr_state() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.ssr_state;
}

std::optional<std::vector<uint8_t>> firmware_cmac_table() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.fw_cmac_table;
}

uint64_t firmware_cmac_loads() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.fw_cmac_loads;
}

}  // namespace emu
