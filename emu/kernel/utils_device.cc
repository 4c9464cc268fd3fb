// The utility device /dev/tevo_utils: SP events, the SSR setting and the
// firmware-CMAC table.
//
// An event is signalled for the rest of the SP's current boot: a restart
// clears every event, and the SP signals "pil_called" (event 0) at the end of
// every boot. A wait's time-out is in seconds; 0 answers at once.
#include <errno.h>
#include <string.h>

#include "emu/model.h"
#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"
#include "kernel/dispatch.h"
#include "kernel/kernel_state.h"
#include "kernel/uapi.h"

namespace emu {
namespace {

using uapi::event_signal_cmd;
using uapi::event_wait_cmd;
using uapi::fw_cmac_cmd;
using uapi::kFwCmac;
using uapi::kIsEventSignaled;
using uapi::kSetSsrState;
using uapi::kSignalEvent;
using uapi::kWaitEvent;
using uapi::ssr_state_cmd;

// The boot an event signalled now belongs to (during a boot: the coming one).
uint64_t current_boot(const State& s) REQUIRES(s.mu) { return sp_booting(s) ? sp_boot_count(s) + 1 : sp_boot_count(s); }

// The test bed's status for this command instead of its work, if it set one.
bool event_status_injected(State& s, uint32_t code, uint32_t* status) REQUIRES(s.mu) {
  return s.kernel->hooks.event_status != nullptr && s.kernel->hooks.event_status(s, code, status);
}

int wait_event(State& s, Lock& lock, Command& cmd) REQUIRES(s.mu) {
  auto& rec = cmd.as<event_wait_cmd>();
  if (event_status_injected(s, kWaitEvent, &rec.status)) return 0;
  const uint32_t id = rec.event_id;
  if (event_is_signaled(s, id)) {
    rec.status = kEventStatusSignaled;
    return 0;
  }
  if (rec.timeout == 0) {
    rec.status = kEventStatusTimeout;
    return 0;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(rec.timeout);
  const uint64_t abort_epoch = s.kernel->event_abort_epoch;
  for (;;) {
    int rc = wait_on(lock, {&s.kernel->event_waiters[id], &s.kernel->event_aborts}, &deadline);
    if (event_is_signaled(s, id)) {
      rec.status = kEventStatusSignaled;
      return 0;
    }
    if (s.kernel->event_abort_epoch != abort_epoch) {
      rec.status = kEventStatusAborted;
      return 0;
    }
    if (rc == -EINTR) return rc;
    if (rc == -ETIMEDOUT) {
      rec.status = kEventStatusTimeout;
      return 0;
    }
  }
}

int signal_event(State& s, Lock&, Command& cmd) REQUIRES(s.mu) {
  auto& rec = cmd.as<event_signal_cmd>();
  if (event_status_injected(s, kSignalEvent, &rec.status)) return 0;
  signal_event_locked(s, rec.event_id);
  rec.status = kEventStatusSignaled;
  return 0;
}

int is_event_signaled(State& s, Lock&, Command& cmd) REQUIRES(s.mu) {
  auto& rec = cmd.as<event_signal_cmd>();
  if (event_status_injected(s, kIsEventSignaled, &rec.status)) return 0;
  rec.status = event_is_signaled(s, rec.event_id) ? kEventStatusSignaled : kEventStatusNotSignaled;
  return 0;
}

int set_ssr_state(State& s, Lock&, Command& cmd) REQUIRES(s.mu) {
  s.kernel->ssr_state = cmd.as<ssr_state_cmd>().disable_ssr;
  return 0;
}

// The table lives in the caller's memory: copy-in brought it after the record.
int load_fw_cmac(State& s, Lock&, Command& cmd) REQUIRES(s.mu) {
  const auto& rec = cmd.as<fw_cmac_cmd>();
  if (rec.length != kFwCmacTableSize) return -EINVAL;
  if (rec.table == 0 || cmd.payload_size() != kFwCmacTableSize) return -EFAULT;
  ++s.kernel->fw_cmac_loads;
  // The SP keeps the last one.
  store_fw_cmac_table(s, std::vector<uint8_t>(cmd.payload(), cmd.payload() + kFwCmacTableSize));
  return 0;
}

constexpr CommandSpec kCommands[] = {
    {kWaitEvent, Layout::Record, wait_event},
    {kSignalEvent, Layout::Record, signal_event},
    {kIsEventSignaled, Layout::Record, is_event_signaled},
    {kSetSsrState, Layout::Record, set_ssr_state},
    {kFwCmac, Layout::TableRecord, load_fw_cmac, Names::Nothing, kFwCmacTableSize},
};

}  // namespace

std::span<const CommandSpec> utils_device_commands() { return kCommands; }

bool event_is_signaled(const State& s, uint32_t id) {
  auto it = s.kernel->events.find(id);
  return it != s.kernel->events.end() && it->second.signaled && it->second.boot == current_boot(s);
}

void signal_event_locked(State& s, uint32_t id) {
  EventState& ev = s.kernel->events[id];
  ev.signaled = true;
  ev.boot = current_boot(s);
  wake_all(s.kernel->event_waiters[id]);
}

}  // namespace emu
