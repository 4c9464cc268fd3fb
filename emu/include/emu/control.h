// Control API of the SP emulator, for tests, tools and benchmarks.
//
// The emulator plays the kernel drivers behind /dev/vekar and /dev/tevo_utils
// and the SP behind them. It takes over the ioctl symbol of the process and
// serves descriptors of its device nodes; every other descriptor goes to the
// kernel unchanged. One implementation of the drivers and the SP, hosted two
// ways:
//   - in-process: linked into a test binary, which powers it on and drives it
//     through this API; its commands are served in the calling thread;
//   - one per sandbox: `vekar-emu run` starts the emulator host (emu/host.h),
//     a process of its own that powers the SP on and serves the sandbox's
//     socket; the preload library in every other process of the sandbox then
//     forwards each device command there (the record's bytes, the DMA-buffer
//     descriptors it names), so that all processes share one SP and driver:
//     one registration per name, a gone process's registrations and locks
//     released, loaded apps and the SP's state seen by every process. This
//     API then acts on the host's emulator (`vekar-emu ctl` reaches it).
//
// Blocking commands (link-state wait, get-message, next-request-size, event
// wait) block in an interruptible system call (futex; forwarded: the wait for
// the host's reply), so a signal delivered to the blocked thread makes the
// command fail with EINTR (a handler with SA_RESTART restarts a forwarded
// wait, as a driver's interruptible wait is restarted). Time-outs are real
// time.
//
// Where things live: emu/kernel/ the drivers (one dispatcher, kernel/dispatch.h,
// copies each command's record in and out), emu/sp/ the SP (its boot steps,
// its apps each in a file of its own, its storage), emu/testbed/ this API, the
// command log and injected faults, attached to the drivers and the SP as
// hooks; each keeps a state of its own that only it touches, and they meet at
// emu/interface/ (none includes another's headers). emu/host/ the host
// process, its socket and the interposer's forwarding; emu/state.h the state
// object that holds the parts' states under one lock, and emu/model.h the
// data they exchange.
#pragma once

#include <stdint.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu/model.h"

namespace emu {

// Starts the emulated SP (link up, boot effects such as the sysfs files).
// Called once by the test main or the preload library, inside the sandbox.
void power_on();

// ---- Command log: the commands the drivers received, in order. ----
// It keeps the last kCommandLogCapacity records: an older one is let go for
// each new one beyond them.
inline constexpr size_t kCommandLogCapacity = 20000;
std::vector<CommandRecord> command_log();
// The same, with the number of records let go since the last clear (the
// first record returned is record number *dropped + 1).
std::vector<CommandRecord> command_log(uint64_t* dropped);
// Records of one command code only.
std::vector<CommandRecord> command_log(uint32_t code);
// Empties the log (and the timeline below) and frees what it held; numbering
// starts again.
void clear_command_log();
// What happened beside the commands, in order: the last kTimelineCapacity
// restarts, link changes, boots, injected faults and SP apps' work without
// the state lock.
inline constexpr size_t kTimelineCapacity = 4096;
std::vector<TimelineEvent> timeline_events();

// ---- Fault injection ----
// The next `count` commands with this code fail with `err` (a positive errno)
// before the driver acts on them. A count of -1 fails every one until cleared.
void fail_next(uint32_t code, int count, int err);
// Once `skip` more commands with this code have been served, the one after
// them fails with `err`: a single failure at a chosen step of a flow.
void fail_after(uint32_t code, int skip, int err);
void clear_failures();

// The link-state command answers an up link as its positive result (1), with
// cmd_ret left as the caller filled it, instead of 0 with cmd_ret 1, as a
// driver may (off by default). A down link is always 0 with cmd_ret 0.
void answer_link_state_as_result(bool on);

// ---- Link and restart ----
bool link_up();
// Sets the link state directly (no boot effects); wakes link-state waiters.
void set_link_up(bool up);
// Restarts the SP: link down now, up again after the boot delay, with the boot
// effects. The same as the driver's restart command.
void restart_sp();
// Boot delay of a restart (default 20 ms): how long the SP takes to come up
// again, as short as a test wants or as long as a real SP's seconds.
void set_boot_delay(std::chrono::milliseconds delay);
std::chrono::milliseconds boot_delay();
// Blocks until the SP is up and not booting (or the time-out passes).
bool wait_booted(std::chrono::milliseconds timeout);
// Number of completed SP boots (power-on counts as the first).
uint64_t boot_count();
// Whether the enable-SSR command has been received.
bool ssr_enabled();
// Number of threads inside a link-state wait now. A thread counted here has
// taken its view of the link: every change from now on ends its wait.
int link_state_waiters();
// Number of threads blocked in any driver wait now (link state, messages,
// request sizes, events), for tests that must act only once a call blocks.
int blocked_waiters();
// Number of entries the driver keeps per open file of the devices now (each
// file's link-state view): released with the file, or with its process.
size_t descriptor_entries();

// ---- Channels ----
// Whether an AP-side registration holds this name now.
bool is_registered(const std::string& name);
bool is_shareable(const std::string& name);
// Number of names the driver's channel table holds now: a name is kept only
// while a registration, a shareable channel, queued messages or a waiting
// thread refer to it.
size_t channel_table_size();
// The next `count` registrations of this name answer EBUSY (0 cancels).
void busy_next_registrations(const std::string& name, int count);

// ---- Messages and SP apps ----
// Messages are queued per channel and direction (emu/kernel/channel_queue.h).
// Send-message refuses payloads of 0 or more than 268 bytes (EINVAL), names
// the calling process has not registered (EINVAL: the name's registration is
// another process's, or there is none), and works only while the SP is up
// (ENOTCONN). Get-message, next-request-size and unregister likewise serve
// only the registration's own process. Get-message waits up to timeout_ms
// (0: no limit; ETIMEDOUT), fails with EINTR on a signal, with ECONNRESET
// when the SP restarts or the link goes down meanwhile, and with ECANCELED
// when the registration it began in ends meanwhile. A message larger than the receiver's
// buffer_size is refused: nothing is written, the message is dropped and the
// command answers the message's size (which exceeds buffer_size).
// Next-request-size blocks the same way (without a time-out) until a message
// for the AP side is queued and reports its size without taking it. The
// messages a registration queued towards the SP go with it (unless an SP-side
// client, below, has used the channel in this boot) and with a restart.
// Messages, DMA buffers and the built-in apps' channels: emu/model.h.

// A test's SP app: called for each message the AP side sends on its channel,
// with the emulator locked (it must not call this API); returns the reply or
// nothing (the request stays unanswered).
using SpAppFunction = std::function<std::optional<SpMessage>(const SpMessage& request)>;

// Attaches an SP app to a channel (replacing one already there, built-in or
// not); the server-connected query answers true for it while the SP is up.
void attach_sp_app(const std::string& channel, SpAppFunction app);
void attach_echo_app(const std::string& channel);
// Removes the channel's SP app; false when none was attached.
bool remove_sp_app(const std::string& channel);
// Attaches the channel's built-in app again; false for a channel without one.
bool restore_builtin_app(const std::string& channel);
bool has_sp_app(const std::string& channel);
// Delays every later reply of the channel's SP app (0 ends the delay).
void delay_sp_reply(const std::string& channel, std::chrono::milliseconds delay);
// Delays the next `count` replies of the channel's app by `delay` each, on
// top of delay_sp_reply's (each request the app is handed consumes one, as
// with the overrides below). A delayed reply is a slow SP's: it is sent
// `delay` after its request and arrives then on the channel's queue for the
// AP side, after the replies sent before it and before later ones. An AP side
// that stopped waiting for it meanwhile (a time-out, a signal) or even
// unregistered does not stop it: unregistering drops only the messages that
// have arrived, so a reply still on its way reaches whoever receives on the
// channel next. clear_reply_overrides ends these delays too.
void delay_next_replies(const std::string& channel, int count, std::chrono::milliseconds delay);

// Changes the next replies of a channel's app, built-in or a test's. Each
// request the app is handed consumes one; the app still acts on the request.
void override_next_replies(const std::string& channel, int count, const ReplyOverride& change);
// Ends every reply override and every delay_next_replies delay.
void clear_reply_overrides();

// SP-side client of an AP server: queues a request (1 to 4096 bytes) for the
// AP side of the channel. 0, or -EINVAL, -ENOTCONN (SP down), -ENOBUFS.
int sp_client_send(const std::string& channel, const std::vector<uint8_t>& request);
// Takes the next message the AP side sent on the channel (the AP server's
// response), waiting up to `timeout` (0: no limit). Its size, or -ETIMEDOUT,
// -ECONNRESET (SP restarted), -EINTR.
int sp_client_receive(const std::string& channel, SpMessage* message, std::chrono::milliseconds timeout);
// Messages waiting in each direction of a channel.
size_t pending_for_ap(const std::string& channel);
size_t pending_for_sp(const std::string& channel);

// ---- SP side: sysfs files the SP publishes at boot ----
// The firmware name written to the sysfs "firmware_name" file at every boot
// (default "tevo1t.b01\n"); written at once as well.
void set_firmware_name_file(const std::string& contents);
// Removes the file (until the next boot or set_firmware_name_file).
void remove_firmware_name_file();

// ---- SP storage (emu/sp/storage.h has the files) ----
// The device key: AES-128 key of every CMAC the SP computes.
DeviceKey device_key();
// The vendor key, whose signature the SP requires of every image it loads or
// computes a CMAC for (emu/sp/image_auth.h): the powered SP's, else the
// storage's, made now when the storage is new. Nothing for a storage made
// before images were signed (its SP authenticates nothing).
std::optional<VendorKey> vendor_key();
// An image's CMAC as the SP computes it: AES-128-CMAC with the device key over
// the bytes of its hash segment (program-header type 0, flags 0x02000000; a
// double-signed image unwrapped first). Nothing for an image the SP cannot
// read or without a hash segment. Whether the image is authentic is not
// looked at here (the SP computes the CMAC only for one that is).
std::optional<Cmac> image_cmac(std::span<const uint8_t> image);
std::optional<Cmac> image_cmac_of_file(const std::string& path);
// AES-128-CMAC of raw bytes with the device key (what CALC_CMAC computes over
// each hash segment it is handed).
Cmac device_cmac(std::span<const uint8_t> bytes);
// The SP's IAR state (0, 1, 3, 7), kept across restarts and processes.
uint32_t sp_iar_state();
int set_sp_iar_state(uint32_t state);  // 0 or -errno
// A system parameter as a read gives it (nothing: the SP does not know it;
// id 4 needs its argument and is not served here), and a write of a
// writable one to storage.
std::optional<uint32_t> sp_sysparam(uint32_t id);
int set_sp_sysparam(uint32_t id, uint32_t value);
// A system-data item as the SP holds it (built in, else stored), and a write
// to storage under any id and of any size (so a test may make items that one
// write could not); a read 1003 serves every item sp_sysdata finds.
std::optional<std::vector<uint8_t>> sp_sysdata(uint32_t id);
int set_sp_sysdata(uint32_t id, const std::vector<uint8_t>& data);

// ---- SP side: the CMACs the SP publishes at boot (emu/model.h) ----
// What the SP calculated at its last boot.
CalculatedCmacs calculated_cmacs();
// Replaces a file's content, at once and at every boot, until cleared (for
// empty, short or invalid files); clearing writes the SP's own again.
enum class PublishedFile { FwCmac, AppsCmac };
void override_published_file(PublishedFile file, const std::vector<uint8_t>& content);
void clear_published_overrides();
// Whether the last firmware-CMAC table handed to the utility device (kept in
// SP storage) equals the SP's own current CMACs: the firmware's, then the
// seven app entries. False when no table was handed over.
bool fw_cmac_table_matches_sp();

// ---- The SP's IAR service ("sp_nvm"; its commands and statuses: emu/model.h) ----
// The SP's IAR state: sp_iar_state(), set_sp_iar_state() (SP storage).
// The next `count` replies to this IAR command are changed (word0: the status
// word); the service still acts on the command.
void override_next_iar_replies(uint32_t command, int count, const ReplyOverride& change);
// The next CALC_CMAC leaves the CMAC slot of this segment unwritten.
void skip_next_cmac_slot(uint32_t segment);

// ---- The SP kernel's app list ----
// Apps loaded into the SP in this boot (a restart empties the list), by the
// channel name the load request carried (at most 15 characters).
// The identifier under which the system service knows a loaded app (its
// system parameter 4): the 32-bit FNV-1a hash (offset basis 0x811C9DC5, prime
// 0x01000193) of the bytes of its channel name, without the terminator.
uint32_t app_identifier(const std::string& name);
std::vector<LoadedApp> loaded_apps();
// Adds an app to the list as a load would.
void mark_app_loaded(const std::string& name);

// The SP apps' heavy work (the load's CMAC over the image, CALC_CMAC's
// CMACs) runs without the emulator's lock, so that other channels' commands
// go on meanwhile; a restart meanwhile makes the request die with the boot.
// `begins` is called, without the lock and in the thread doing the work, as
// each such work begins, so that a test can hold it there while other
// commands run, or restart the SP in the middle of it. Empty: nothing.
void on_unlocked_sp_work(std::function<void()> begins);

// ---- The SP kernel's reset request (its modes: emu/model.h) ----
void set_reset_mode(ResetMode mode);

// ---- DMA buffers (descriptors of the platform's DMA-BUF heap allocator) ----
// DMA_BUF_IOCTL_SYNC brackets CPU access: each start should be followed by an
// end. Counts of the buffer behind a descriptor of this process (all zero when
// it saw no sync).
struct DmaSyncCounts {
  uint64_t starts = 0;
  uint64_t ends = 0;
  uint64_t unmatched_ends = 0;  // ends without an open start
  uint64_t open = 0;            // starts not yet ended
};
DmaSyncCounts dma_sync_counts(int fd);
// Whether no buffer has an open start or an unmatched end.
bool dma_sync_balanced();
// The counts of every buffer seen, summed.
DmaSyncCounts dma_sync_totals();

// Locks the driver holds (lock-DMA-buffer command), in the order they were
// taken. A locked buffer stays readable by the SP side after the locking
// process closed it; an SP restart drops every lock.
struct DmaLockInfo {
  std::string ch_name;
  int fd = -1;        // the descriptor the locking process gave
  uint64_t size = 0;  // the buffer's length
};
std::vector<DmaLockInfo> dma_locks();
// Bytes [offset, offset + length) of the buffer locked to `ch_name` with
// descriptor `fd`, as the SP side sees them; nullopt if no such lock or range.
std::optional<std::vector<uint8_t>> read_locked_buffer(const std::string& ch_name, int fd, uint64_t offset,
                                                       uint64_t length);

// ---- Utility device /dev/tevo_utils (its event statuses: emu/model.h) ----
void signal_event(uint32_t id);
void clear_event(uint32_t id);
bool event_signaled(uint32_t id);
// Ends every pending event wait with kEventStatusAborted.
void abort_event_waits();
// The next command with this code (wait, signal or query) answers 0 with this
// status and does nothing else.
void override_next_event_status(uint32_t code, uint32_t status);
// The last set-SSR-state value received (nullopt: none yet).
std::optional<uint32_t> ssr_state();
// The firmware-CMAC table (0xC0105306) last handed over, and the number of
// hand-overs. The table is eight 16-byte CMACs.
std::optional<std::vector<uint8_t>> firmware_cmac_table();
uint64_t firmware_cmac_loads();

}  // namespace emu
