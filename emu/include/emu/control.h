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
// copies each command's record in and out and logs it), emu/host/ the host
// process, its socket and the interposer's forwarding, emu/sp/ the SP (its
// boot steps, its apps each in a file of its own, its storage), emu/testbed/
// this API, the command log and injected faults; emu/state.h the one state
// object they share.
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

namespace emu {

using Cmac = std::array<uint8_t, 16>;
using DeviceKey = std::array<uint8_t, 16>;

// Starts the emulated SP (link up, boot effects such as the sysfs files).
// Called once by the test main or the preload library, inside the sandbox.
void power_on();

// ---- Command log: every command the drivers received, in order. ----
// The devices whose commands the emulator serves.
enum class Device : uint8_t {
  Control,  // /dev/vekar
  Utils,    // /dev/tevo_utils
  DmaBuf,   // a DMA buffer's descriptor
};
struct CommandRecord {
  Device device = Device::Control;
  uint32_t code = 0;           // the command code as received
  bool has_record = false;     // a non-null third argument came with the command, whatever its
                               // code says (a command issued without one shows what the
                               // caller's register held, as the driver would see it)
  std::string ch_name;         // for commands whose record starts with a channel name
  uint32_t timeout_ms = 0;     // message commands
  uint32_t buffer_size = 0;    // message commands: payload size or room
  std::vector<uint8_t> payload;  // sent payload (send commands), or the whole record otherwise
  int32_t dma_fds[4] = {-1, -1, -1, -1};  // modified messages: the DMA table as received
  uint32_t dma_offsets[4] = {0, 0, 0, 0};
  int result = 0;              // what the driver answered (0 or more, or -errno)
};
std::vector<CommandRecord> command_log();
// Records of one command code only.
std::vector<CommandRecord> command_log(uint32_t code);
void clear_command_log();

// ---- Fault injection ----
// The next `count` commands with this code fail with `err` (a positive errno)
// before the driver acts on them. A count of -1 fails every one until cleared.
void fail_next(uint32_t code, int count, int err);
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
// Boot delay of a restart (default 20 ms).
void set_boot_delay(std::chrono::milliseconds delay);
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

// ---- Channels ----
// Whether an AP-side registration holds this name now.
bool is_registered(const std::string& name);
bool is_shareable(const std::string& name);
// The next `count` registrations of this name answer EBUSY (0 cancels).
void busy_next_registrations(const std::string& name, int count);

// ---- Messages and SP apps ----
// Messages are queued per channel and direction (emu/kernel/channel_queue.h).
// Send-message refuses payloads of 0 or more than 268 bytes (EINVAL), names
// not registered by the AP side (EINVAL), and works only while the SP is up
// (ENOTCONN). Get-message waits up to timeout_ms (0: no limit; ETIMEDOUT),
// fails with EINTR on a signal and with ECONNRESET when the SP restarts or
// the link goes down meanwhile. A message larger than the receiver's
// buffer_size is refused: nothing is written, the message is dropped and the
// command answers the message's size (which exceeds buffer_size).
// Next-request-size blocks the same way (without a time-out) until a message
// for the AP side is queued and reports its size without taking it.

// Memory of a DMA buffer that the driver holds for the SP side: a shared
// mapping of the whole buffer, which keeps the buffer alive after the AP
// process has closed its descriptor; unmapped when the last holder (a queued
// message, a lock, a test's copy of a message) lets go. Reading and writing
// it needs no lock, so SP apps may use it.
struct DmaRegion {
  uint64_t dev = 0;  // identity of the buffer
  uint64_t ino = 0;
  uint8_t* data = nullptr;
  size_t size = 0;
  DmaRegion() = default;
  DmaRegion(const DmaRegion&) = delete;
  DmaRegion& operator=(const DmaRegion&) = delete;
  ~DmaRegion();
};

// A DMA-buffer reference of a modified message, as the driver received it.
struct DmaRef {
  int32_t fd = -1;
  uint32_t offset = 0;
  // The buffer's memory as the SP side sees it; null for an empty entry.
  std::shared_ptr<DmaRegion> memory;
};

// One message on a channel. A modified message also carries its DMA table.
struct SpMessage {
  std::vector<uint8_t> payload;
  bool has_dma_table = false;
  DmaRef dma_table[4];
};

// A test's SP app: called for each message the AP side sends on its channel,
// with the emulator locked (it must not call this API); returns the reply or
// nothing (the request stays unanswered).
using SpAppFunction = std::function<std::optional<SpMessage>(const SpMessage& request)>;

// The built-in apps of the SP firmware, attached at power-on and kept across
// restarts: the SP kernel, the system service, the IAR service, and an echo
// app that answers every request with its own bytes.
inline constexpr const char* kSpKernelChannel = "sp_kernel";
inline constexpr const char* kCryptoappChannel = "cryptoapp";
inline constexpr const char* kSpNvmChannel = "sp_nvm";
inline constexpr const char* kEchoChannel = "sp_echo";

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

// Changes the next replies of a channel's app, built-in or a test's. Each
// request the app is handed consumes one; the app still acts on the request.
struct ReplyOverride {
  std::optional<uint32_t> word0;  // replaces word 0 (the error code or status word)
  std::optional<size_t> size;     // the reply cut, or zero-extended, to this size
  bool no_reply = false;          // nothing answers the request
};
void override_next_replies(const std::string& channel, int count, const ReplyOverride& change);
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

// ---- The built-in SP apps ----
// Every request's first 32-bit word is its command identifier. A request the
// app cannot take gets an SP error code in word 0 of a reply of the command's
// own reply size:
inline constexpr int32_t kSpErrorBadRequest = -2;   // wrong size, bad argument, chunk out of range
inline constexpr int32_t kSpErrorUnknownId = -3;    // no such system parameter or data item; app not loaded
inline constexpr int32_t kSpErrorStorage = -4;      // the SP's storage could not be written
inline constexpr int32_t kSpErrorReadOnly = -5;     // a read-only item was written
inline constexpr int32_t kSpErrorUnsupported = -7;  // a command the app does not know or serve
// "sp_kernel": reset 0x52455354 (reply 4 bytes, then the restart of
// set_reset_mode), load 0x4C4F4144 (reply 20 bytes). "cryptoapp": see the SP
// storage section. "sp_nvm": the IAR service (replies of 4 bytes).
inline constexpr uint32_t kSpResetRequest = 0x52455354;
inline constexpr uint32_t kSpLoadRequest = 0x4C4F4144;

// ---- "cryptoapp", the system service ----
// Health check 1000 (request: check 0 to 5; reply 64 bytes): error code 0,
// then a 60-byte status whose word 0 is the check number and word 1 the boot
// count; check 5's last word holds the SP's IAR state in bits 16 to 23 and
// kHealthCheck5LowBits in bits 0 to 15.
inline constexpr uint32_t kHealthCheck5LowBits = 0xA5A5;
// System parameters, read 1001 (reply 8 bytes: error code, value) and write
// 1002 (the value in argument 1; reply 4 bytes):
inline constexpr uint32_t kSysparamFirmwareVersion = 1;  // read-only: kSpFirmwareVersion
inline constexpr uint32_t kSysparamBootCount = 2;        // read-only: boots since power-on
inline constexpr uint32_t kSysparamIarState = 3;         // read-only: the SP's IAR state
inline constexpr uint32_t kSysparamAppLoaded = 4;        // read-only: argument 1 an app identifier:
                                                         // 0 (value 1) when loaded in this boot, else
                                                         // kSpErrorUnknownId
inline constexpr uint32_t kSysparamWritableFirst = 16;   // 16 to 31: writable, kept in SP storage,
inline constexpr uint32_t kSysparamWritableLast = 31;    // 0 until written
inline constexpr uint32_t kSpFirmwareVersion = 0x00010002;
// System data, read 1003 in chunks (offset, size 1 to 256, within the item;
// reply 260 bytes: status kSysdataReadOk or an SP error code, then the chunk)
// and write 1004 (0 to 256 bytes; reply 4 bytes):
inline constexpr uint32_t kSysdataDeviceCertificate = 1;  // read-only, kDeviceCertificateSize bytes
inline constexpr uint32_t kSysdataChipId = 2;             // read-only, 16 bytes "VEKAR-EMU-CHIP01"
inline constexpr uint32_t kSysdataWritableFirst = 16;     // 16 to 31: writable, kept in SP storage;
inline constexpr uint32_t kSysdataWritableLast = 31;      // unknown (kSpErrorUnknownId) until written
inline constexpr size_t kDeviceCertificateSize = 600;     // byte i is (i * 31 + 7) mod 256
inline constexpr uint32_t kSysdataReadOk = 0x6582F6C8;

// ---- SP storage (emu/sp/storage.h has the files) ----
// The device key: AES-128 key of every CMAC the SP computes.
DeviceKey device_key();
// An image's CMAC as the SP computes it: AES-128-CMAC with the device key over
// the bytes of its hash segment (program-header type 0, flags 0x02000000; a
// double-signed image unwrapped first). Nothing for an image the SP cannot
// read or without a hash segment.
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

// ---- SP side: the CMACs the SP publishes at boot ----
// At power-on and at every boot the SP reads its firmware file (the vendor
// image directory and the file name of the firmware-name file) as it is at
// that moment and walks its ELF images: the firmware's own at offset 0, then
// nvm, asym, crypt, keym and up to three 3rd-party UEFI apps, each found by
// the ELF magic in 4-byte steps from the end of the image before. It
// publishes in the utility device's sysfs directory:
//   calc_fw_cmac    16 bytes: the firmware image's CMAC
//   calc_apps_cmac  112 bytes: nvm, asym, crypt, keym, uefi0, uefi1, uefi2
// each the device key's CMAC of the image (image_cmac). A CMAC the SP cannot
// calculate (no such image, no hash segment) is published as 16 bytes of
// kInvalidCmacFill; a UEFI app that is not there as 16 zero bytes.
inline constexpr uint8_t kInvalidCmacFill = 0xA5;
inline constexpr size_t kCalcAppsEntries = 7;
struct CalculatedCmacs {
  Cmac firmware{};
  std::array<Cmac, kCalcAppsEntries> apps{};
};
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

// ---- The SP's IAR service ("sp_nvm") ----
// Commands (4-byte requests but SET_BUF, 16 bytes, a modified message whose
// DMA entry 0 names the shared buffer at offset 4) and their one reply: a
// 4-byte status word.
inline constexpr uint32_t kIarCmdInit = 0x49415249;       // state 0 -> 1
inline constexpr uint32_t kIarCmdSetBuf = 0x49415242;     // states 1 and 3
inline constexpr uint32_t kIarCmdCalcCmac = 0x49415243;   // states 1 and 3
inline constexpr uint32_t kIarCmdActivate = 0x49415241;   // 1 -> 3 after a CALC_CMAC since INIT
inline constexpr uint32_t kIarCmdGetStatus = 0x49415250;  // the state in bits 16 to 23 | success
// SET_BUF keeps a reference to the buffer until the next restart; the buffer
// must be locked to "sp_nvm" and be 0x16000 bytes. CALC_CMAC writes, after
// the segments of the buffer's data area (byte 52 on), one CMAC per segment
// (device_cmac of the segment), in segment order.
inline constexpr uint32_t kIarStatusSuccess = 0x14D8;
inline constexpr uint32_t kIarStatusWrongState = 0x14E1;      // not in this state, or ACTIVATE before CALC_CMAC
inline constexpr uint32_t kIarStatusBadBuffer = 0x14E2;       // SET_BUF: entry 0, offset, size, or lock not as above
inline constexpr uint32_t kIarStatusNoBuffer = 0x14E3;        // CALC_CMAC with no buffer announced since the restart
inline constexpr uint32_t kIarStatusBadSegments = 0x14E4;     // wrong magic, 0 or > 11 segments, a zero size among
                                                              // them, or no room left for the CMACs
inline constexpr uint32_t kIarStatusCpuOwnsBuffer = 0x14E5;   // CALC_CMAC while CPU access is still open
inline constexpr uint32_t kIarStatusUnknownCommand = 0x14E6;  // unknown identifier or request length
inline constexpr uint32_t kIarStatusStorage = 0x14E7;         // the SP's storage could not be written
// The SP's IAR state: sp_iar_state(), set_sp_iar_state() (SP storage).
// The next `count` replies to this IAR command are changed (word0: the status
// word); the service still acts on the command.
void override_next_iar_replies(uint32_t command, int count, const ReplyOverride& change);
// The next CALC_CMAC leaves the CMAC slot of this segment unwritten.
void skip_next_cmac_slot(uint32_t segment);

// ---- The SP kernel's app list ----
// Apps loaded into the SP in this boot (a restart empties the list), by the
// channel name the load request carried (at most 15 characters).
struct LoadedApp {
  std::string name;
  uint32_t id = 0;  // app_identifier(name)
  // As the load request gave them, and the SP's CMAC of the image (zero for
  // an app added by mark_app_loaded).
  uint32_t image_size = 0;
  uint32_t app_buf_size = 0;
  Cmac cmac{};
};
// The identifier under which the system service knows a loaded app (its
// system parameter 4): the 32-bit FNV-1a hash (offset basis 0x811C9DC5, prime
// 0x01000193) of the bytes of its channel name, without the terminator.
uint32_t app_identifier(const std::string& name);
std::vector<LoadedApp> loaded_apps();
// Adds an app to the list as a load would.
void mark_app_loaded(const std::string& name);

// ---- The SP kernel's load command ----
// Load 0x4C4F4144 (52 bytes, entry 0 of its DMA table at offset 8, the
// app_buf field) is answered with 20 bytes: an error code and the SP's CMAC
// of the image (AES-128-CMAC with the device key over its hash segment; zero
// when it has none, or when the request or its sizes are refused), whatever
// the outcome. The checks, in this order, and their codes: a malformed
// request (size, DMA entry 0, a channel name of 1 to 15 characters) or an
// image size of 0 or beyond app_buf_size or app_buf_size beyond the buffer:
// kSpErrorBadRequest; then:
inline constexpr int32_t kSpLoadOk = 0;
inline constexpr int32_t kSpLoadNotLocked = -9;       // the buffer is not locked to "sp_kernel"
inline constexpr int32_t kSpLoadCpuAccessOpen = -10;  // a sync start on the buffer without its end
inline constexpr int32_t kSpLoadNotArmElf = -11;      // the image is no 32-bit little-endian ARM ELF
inline constexpr int32_t kSpLoadEndOfLife = -12;      // the SP's IAR state is 7
inline constexpr int32_t kSpLoadAlreadyLoaded = -13;  // loaded in this boot, or a built-in app's name
inline constexpr int32_t kSpLoadIarError = -15;       // IAR state 3 and the CMAC sent is not the SP's
// A loaded app is listed by loaded_apps() and served on its channel by an
// echo app until the next restart.

// ---- The SP kernel's reset request ----
// Restart (default): the SP answers the 4-byte reply and restarts
// kSpGoingDownAfterReset after the AP side has taken it, or 1 s after the
// request if nobody does. AnswerOnly:
// the reply and no restart. Ignore: neither.
enum class ResetMode { Restart, AnswerOnly, Ignore };
inline constexpr std::chrono::milliseconds kSpGoingDownAfterReset{50};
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

// ---- Utility device /dev/tevo_utils ----
// Event wait (0xC00C5302): the record's `timeout` is in seconds; 0 answers at
// once. An event stays signalled for the rest of the SP's boot; a restart
// clears every event, and the SP signals "pil_called" (event 0) at the end of
// every boot. Statuses the driver answers:
inline constexpr uint32_t kEventStatusSignaled = 0xAAAA;
inline constexpr uint32_t kEventStatusTimeout = 0xEEE1;
inline constexpr uint32_t kEventStatusAborted = 0xEEE2;
inline constexpr uint32_t kEventStatusNotSignaled = 0xFFFF;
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
inline constexpr size_t kFwCmacTableSize = 128;
std::optional<std::vector<uint8_t>> firmware_cmac_table();
uint64_t firmware_cmac_loads();

}  // namespace emu
