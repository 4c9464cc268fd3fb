// Where the test bed (testbed/: the control API, the command log, injected
// faults) meets the drivers and the SP. The test bed includes no header of
// kernel/ or sp/ that shows their state: what it reads or changes there it
// asks for here, and each side implements its half (kernel/testbed_side.cc,
// sp/testbed_side.cc). It reaches the SP's timing (settle) and the calls the
// drivers and the SP make of each other through interface/sp_interface.h.
//
// Everything here runs with the state lock held (REQUIRES(s.mu)), except
// command_being_served, which reads the serving thread's own record, and
// read_whole_file.
#pragma once

#include <stdint.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/control.h"
#include "emu/model.h"
#include "interface/sp_interface.h"
#include "interface/testbed_hooks.h"
#include "state.h"

namespace emu {

// ---- The drivers, for the test bed (implemented in kernel/) ----

// The hooks the drivers call (interface/testbed_hooks.h), for the test bed
// to attach.
DriverHooks& driver_hooks(State& s) REQUIRES(s.mu);
// The record of the command this thread serves now, or null.
const CommandRecord* command_being_served();

// The link as the driver sees it; a test's own change of it (no restart:
// pending waits see the link go down, the SP side is left as it is).
bool driver_link_up(const State& s) REQUIRES(s.mu);
void set_driver_link(State& s, bool up) REQUIRES(s.mu);
// Waits (lock let go meanwhile) until the SP has booted and the link is up;
// false at the deadline.
bool wait_until_booted(State& s, Lock& lock, Clock::time_point deadline) REQUIRES(s.mu);
// Threads inside a link-state wait; whether SSR was enabled.
int link_waiter_count(const State& s) REQUIRES(s.mu);
bool driver_ssr_enabled(const State& s) REQUIRES(s.mu);
// The link-state command answers "up" as its positive result.
void answer_link_up_as_result(State& s, bool on) REQUIRES(s.mu);

// Channels: whether the name has an AP-side registration, was created
// shareable; the names the table holds.
bool channel_registered(const State& s, const std::string& name) REQUIRES(s.mu);
bool channel_shareable(const State& s, const std::string& name) REQUIRES(s.mu);
size_t channels_in_table(const State& s) REQUIRES(s.mu);
// Messages waiting on the channel for the AP side, and for the SP side.
size_t queued_for_ap(State& s, const std::string& name) REQUIRES(s.mu);
size_t queued_for_sp(State& s, const std::string& name) REQUIRES(s.mu);
// The SP-side client: posts a request for the AP server of the channel (0,
// -ENOTCONN while the SP side is down, -ENOBUFS), and takes the next
// message the AP side queued for the SP (its size, or -ETIMEDOUT, -EINTR,
// -ECONNRESET), waiting until `deadline` (null: none) with the lock let go.
int sp_client_post(State& s, const std::string& name, SpMessage msg) REQUIRES(s.mu);
int sp_client_take(State& s, Lock& lock, const std::string& name, const Clock::time_point* deadline,
                   SpMessage* message) REQUIRES(s.mu);

// DMA buffers: the sync counts of one buffer (by identity), whether every
// buffer's are balanced, their sum; the locks in the order taken; the
// buffer locked to `ch_name` with descriptor `fd` (null when none).
DmaSyncCounts dma_sync_counts_of(const State& s, uint64_t dev, uint64_t ino) REQUIRES(s.mu);
bool dma_syncs_balanced(const State& s) REQUIRES(s.mu);
DmaSyncCounts dma_sync_sum(const State& s) REQUIRES(s.mu);
std::vector<DmaLockInfo> dma_lock_list(const State& s) REQUIRES(s.mu);
std::shared_ptr<DmaRegion> find_locked_buffer(State& s, const std::string& ch_name, int32_t fd) REQUIRES(s.mu);

// The utility device: events (signalled in the SP's current boot), the end
// of every event wait, the last SSR setting, the firmware-CMAC tables it was
// handed.
bool event_is_signaled(const State& s, uint32_t id) REQUIRES(s.mu);
void signal_event_locked(State& s, uint32_t id) REQUIRES(s.mu);
void forget_event(State& s, uint32_t id) REQUIRES(s.mu);
void abort_event_waits_locked(State& s) REQUIRES(s.mu);
std::optional<uint32_t> last_ssr_state(const State& s) REQUIRES(s.mu);
uint64_t fw_cmac_tables_loaded(const State& s) REQUIRES(s.mu);

// ---- The SP, for the test bed (implemented in sp/) ----

// Powers the SP on: its storage, its built-in apps, the first boot; once per
// process (later calls do nothing).
void power_on_sp(State& s) REQUIRES(s.mu);
// The reply filter the SP applies to every app's reply (testbed_hooks.h).
void set_reply_filter(State& s, ReplyFilter filter) REQUIRES(s.mu);
bool sp_powered(const State& s) REQUIRES(s.mu);

// Apps: attach (replace) or detach a channel's app, attach its built-in one
// (false when it has none), the echo app's handler.
void attach_app(State& s, const std::string& channel, SpApp app) REQUIRES(s.mu);
bool detach_app(State& s, const std::string& channel) REQUIRES(s.mu);
bool attach_builtin_app(State& s, const std::string& channel) REQUIRES(s.mu);
std::optional<SpMessage> echo_app(State& s, const SpMessage& request) REQUIRES(s.mu);
// The delay of every reply on a channel, and of its next `count` replies;
// the latter's end.
void set_reply_delay(State& s, const std::string& channel, std::chrono::milliseconds delay) REQUIRES(s.mu);
void add_next_reply_delay(State& s, const std::string& channel, int count, std::chrono::milliseconds delay)
    REQUIRES(s.mu);
void clear_next_reply_delays(State& s) REQUIRES(s.mu);
// The apps loaded in this boot; one marked loaded as a load would.
std::vector<LoadedApp> sp_loaded_apps(const State& s) REQUIRES(s.mu);
void add_loaded_app(State& s, const std::string& name) REQUIRES(s.mu);
void set_sp_reset_mode(State& s, ResetMode mode) REQUIRES(s.mu);

// Boots: the delay of the next ones.
void set_sp_boot_delay(State& s, std::chrono::milliseconds delay) REQUIRES(s.mu);
std::chrono::milliseconds sp_boot_delay(const State& s) REQUIRES(s.mu);
// The "firmware_name" sysfs file: its contents, or none.
void set_firmware_name(State& s, const std::optional<std::string>& contents) REQUIRES(s.mu);

// The CMACs the SP published at its last boot, and a test's replacement of
// a file's contents; the SP's own contents again. Each writes the files.
CalculatedCmacs sp_calculated_cmacs(const State& s) REQUIRES(s.mu);
void override_published(State& s, PublishedFile file, const std::vector<uint8_t>& content) REQUIRES(s.mu);
void drop_published_overrides(State& s) REQUIRES(s.mu);
// The last firmware-CMAC table the SP keeps, and whether it holds the CMACs
// the SP calculated.
std::optional<std::vector<uint8_t>> kept_fw_cmac_table(const State& s) REQUIRES(s.mu);
bool kept_fw_cmac_table_matches(const State& s) REQUIRES(s.mu);

// Storage: the keys (the vendor key made or loaded when the SP is not yet
// powered), the IAR state, system parameters and data.
DeviceKey sp_device_key(const State& s) REQUIRES(s.mu);
std::optional<VendorKey> sp_vendor_key(State& s) REQUIRES(s.mu);
uint32_t stored_iar_state(State& s) REQUIRES(s.mu);
int store_iar_state(State& s, uint32_t value) REQUIRES(s.mu);
std::optional<uint32_t> sp_sysparam_value(State& s, uint32_t id) REQUIRES(s.mu);
int store_sysparam(State& s, uint32_t id, uint32_t value) REQUIRES(s.mu);
std::optional<std::vector<uint8_t>> sp_sysdata_item(State& s, uint32_t id) REQUIRES(s.mu);
int store_sysdata(State& s, uint32_t id, const std::vector<uint8_t>& data) REQUIRES(s.mu);
// The bytes of a file; nothing when it cannot be read. No lock needed.
std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path);

// The IAR service: scripted changes of the next replies of a command (a
// count of 0 or less clears them), a CMAC slot the next CALC_CMAC leaves
// unwritten.
void change_next_iar_replies(State& s, uint32_t command, int count, const ReplyOverride& change) REQUIRES(s.mu);
void skip_next_iar_cmac_slot(State& s, uint32_t segment) REQUIRES(s.mu);

}  // namespace emu
