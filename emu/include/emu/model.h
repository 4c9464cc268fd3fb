// The emulator's model: the data that crosses its boundaries (a command as the
// driver logged it, a message on a channel with the DMA buffers it names, the
// SP's CMACs and app list) and the protocol of the emulated SP's built-in apps
// (their channels, command identifiers, status words and error codes). Used
// by the drivers, the SP and the test bed alike; emu/control.h, the control
// API for tests, includes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vekar/vekar_driver.h"

namespace emu {

using Cmac = std::array<uint8_t, 16>;
using DeviceKey = std::array<uint8_t, 16>;
// The vendor key: an Ed25519 private key, its 32 raw bytes. The SP
// authenticates images with its public half; the emulator keeps the pair so
// that its image tools and the tests can sign.
using VendorKey = std::array<uint8_t, 32>;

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
  int32_t pid = 0;             // the calling process and thread (0: not known)
  int32_t tid = 0;
  int64_t start_ns = 0;        // when the driver took the command and answered it
  int64_t end_ns = 0;          // (CLOCK_MONOTONIC, ns): a blocking command's wait between
};

// What happened to the SP and the link beside the commands, for a timeline
// of them: instants (start_ns == end_ns) but for an SP app's work without the
// state lock, which lasts.
struct TimelineEvent {
  enum class Kind : uint8_t { Restart, LinkDown, LinkUp, Boot, Fault, UnlockedWork };
  Kind kind = Kind::Restart;
  int64_t start_ns = 0;  // CLOCK_MONOTONIC, ns
  int64_t end_ns = 0;
  int32_t pid = 0;       // the thread it happened in, for a fault and unlocked work
  int32_t tid = 0;
  uint32_t code = 0;     // a fault: the command code it hit
  int err = 0;           // a fault: the errno it answered
  std::string channel;   // unlocked work: the channel of the command that ran it
};

// The clock of the records and events above.
int64_t monotonic_ns();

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

// At most this many payload bytes wait towards the SP on the channels one
// process has registered, all together; a send beyond it answers ENOBUFS.
inline constexpr size_t kMaxQueuedBytesPerProcess = size_t{1} << 20;

// The built-in apps of the SP firmware, attached at power-on and kept across
// restarts: the SP kernel, the system service, the IAR service, and an echo
// app that answers every request with its own bytes.
inline constexpr const char* kSpKernelChannel = "sp_kernel";
inline constexpr const char* kCryptoappChannel = "cryptoapp";
inline constexpr const char* kSpNvmChannel = "sp_nvm";
inline constexpr const char* kEchoChannel = "sp_echo";

// A change of an SP app's next replies (override_next_replies).
struct ReplyOverride {
  std::optional<uint32_t> word0;  // replaces word 0 (the error code or status word)
  std::optional<size_t> size;     // the reply cut, or zero-extended, to this size
  bool no_reply = false;          // nothing answers the request
};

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
// calculate (no such image, no hash segment, an image that is not authentic)
// is published as 16 bytes of kInvalidCmacFill; a UEFI app that is not there
// as 16 zero bytes.
inline constexpr uint8_t kInvalidCmacFill = 0xA5;
inline constexpr size_t kCalcAppsEntries = 7;
struct CalculatedCmacs {
  Cmac firmware{};
  std::array<Cmac, kCalcAppsEntries> apps{};
};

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
// (device_cmac of the segment), in segment order; a segment that does not
// carry the vendor's signature gets 16 zero bytes (no CMAC) in its slot, and
// the others their CMACs.
inline constexpr uint32_t kIarStatusSuccess = 0x14D8;
inline constexpr uint32_t kIarStatusWrongState = 0x14E1;      // not in this state, or ACTIVATE before CALC_CMAC
inline constexpr uint32_t kIarStatusBadBuffer = 0x14E2;       // SET_BUF: entry 0, offset, size, or lock not as above
inline constexpr uint32_t kIarStatusNoBuffer = 0x14E3;        // CALC_CMAC with no buffer announced since the restart
inline constexpr uint32_t kIarStatusBadSegments = 0x14E4;     // wrong magic, 0 or > 11 segments, a zero size among
                                                              // them, or no room left for the CMACs
inline constexpr uint32_t kIarStatusCpuOwnsBuffer = 0x14E5;   // CALC_CMAC while CPU access is still open
inline constexpr uint32_t kIarStatusUnknownCommand = 0x14E6;  // unknown identifier or request length
inline constexpr uint32_t kIarStatusStorage = 0x14E7;         // the SP's storage could not be written

// ---- The SP kernel's app list: an app loaded into the SP in this boot ----
struct LoadedApp {
  std::string name;
  uint32_t id = 0;  // app_identifier(name)
  // As the load request gave them, and the SP's CMAC of the image (zero for
  // an app added by mark_app_loaded).
  uint32_t image_size = 0;
  uint32_t app_buf_size = 0;
  Cmac cmac{};
};

// ---- The SP kernel's load command ----
// Load 0x4C4F4144 (52 bytes, entry 0 of its DMA table at offset 8, the
// app_buf field) is answered with 20 bytes: an error code and the SP's CMAC
// of the image (AES-128-CMAC with the device key over its hash segment; zero
// when it has none, when the image is not authentic (sp/image_auth.h), or
// when the request or its sizes are refused), whatever the outcome. The checks, in this order, and their codes: a malformed
// request (size, DMA entry 0, a channel name of 1 to 15 characters) or an
// image size of 0 or beyond app_buf_size or app_buf_size beyond the buffer:
// kSpErrorBadRequest; then:
inline constexpr int32_t kSpLoadOk = 0;
inline constexpr int32_t kSpLoadNotLocked = -9;       // the buffer is not locked to "sp_kernel"
inline constexpr int32_t kSpLoadCpuAccessOpen = -10;  // a sync start on the buffer without its end
inline constexpr int32_t kSpLoadNotArmElf = -11;      // the image is no 32-bit little-endian ARM ELF
inline constexpr int32_t kSpLoadNotAuthentic = -14;   // not signed with the vendor key, or a segment that is
                                                      // not the one its hash segment lists (no CMAC then)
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

// ---- Utility device /dev/tevo_utils ----
// Event wait (0xC00C5302): the record's `timeout` is in seconds; 0 answers at
// once. An event stays signalled for the rest of the SP's boot; a restart
// clears every event, and the SP signals "pil_called" (event 0) at the end of
// every boot. Statuses the driver answers:
inline constexpr uint32_t kEventStatusSignaled = EVENT_STATUS_SIGNALED;
inline constexpr uint32_t kEventStatusTimeout = EVENT_STATUS_TIMEOUT;
inline constexpr uint32_t kEventStatusAborted = EVENT_STATUS_ABORTED;
inline constexpr uint32_t kEventStatusNotSignaled = EVENT_STATUS_NOT_SIGNALED;

// The firmware-CMAC table of the utility device (0xC0105306): eight 16-byte CMACs.
inline constexpr size_t kFwCmacTableSize = VEKAR_FW_CMAC_TABLE_SIZE;

}  // namespace emu
