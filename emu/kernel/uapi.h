// The kernel drivers' view of their command codes and records: what a kernel
// uapi header would hold. Kept apart from the product's own definitions.
#pragma once

#include <linux/ioctl.h>
#include <stdint.h>

namespace emu::uapi {

// Embedded inline in most of the records below, so another value would change their sizes and,
// with them, the command codes that encode those sizes.
inline constexpr int kNameSize = 32;
inline constexpr uint32_t kMaxMessage = 268;

struct link_state {
  uint32_t event_id;
  uint32_t wait;
  int32_t cmd_ret;
  uint32_t reserved;
};
struct name_cmd {
  char ch_name[kNameSize];
};
struct message_hdr {
  char ch_name[kNameSize];
  uint32_t timeout_ms;
  uint32_t buffer_size;
};
struct dma_info {
  int32_t fd;
  uint32_t offset;
};
// Begins with the same three fields as message_hdr; the table adds 4 * 8 bytes, so the record is
// 40 + 32 = 72 bytes however many entries are used.
struct modified_message_hdr {
  char ch_name[kNameSize];
  uint32_t timeout_ms;
  uint32_t buffer_size;
  dma_info table[4];
};
struct next_request_size {
  char ch_name[kNameSize];
  uint32_t next_req_size;
  uint32_t reserved;
};
struct dma_buf_lock {
  char ch_name[kNameSize];
  int32_t fd;
  uint32_t reserved;
};

// The fields are at most four bytes wide and leave no padding, so 32-bit and 64-bit callers share
// one layout.
static_assert(sizeof(link_state) == 16);
static_assert(sizeof(name_cmd) == 32);
static_assert(sizeof(message_hdr) == 40);
static_assert(sizeof(modified_message_hdr) == 72);
static_assert(sizeof(next_request_size) == 40);
static_assert(sizeof(dma_buf_lock) == 40);

// Control device /dev/vekar.
inline constexpr uint32_t kLinkState = _IOWR('S', 0xE8, link_state);
inline constexpr uint32_t kCreateShareable = _IOW('S', 0xE9, name_cmd);
inline constexpr uint32_t kRegister = _IOW('S', 0xEA, name_cmd);
inline constexpr uint32_t kUnregister = _IOW('S', 0xEB, name_cmd);
inline constexpr uint32_t kIsServerConnected = _IOW('S', 0xEC, name_cmd);
inline constexpr uint32_t kSendMessage = _IOW('S', 0xED, message_hdr);
inline constexpr uint32_t kSendModified = _IOW('S', 0xEE, modified_message_hdr);
inline constexpr uint32_t kNextRequestSize = _IOWR('S', 0xEF, next_request_size);
// Same record as kSendMessage, but _IOWR: the driver also writes it back, which turns the leading
// 0x40 into 0xC0.
inline constexpr uint32_t kGetMessage = _IOWR('S', 0xF0, message_hdr);
inline constexpr uint32_t kLockDmaBuf = _IOW('S', 0xF1, dma_buf_lock);
inline constexpr uint32_t kUnlockDmaBuf = _IOW('S', 0xF2, dma_buf_lock);
inline constexpr uint32_t kRestartSp = _IO('S', 0xF3);
inline constexpr uint32_t kEnableSsr = _IO('S', 0xF4);

// Pins the encoding: 0xC01053E8 is read and write (0xC0), size 0x10 = 16 bytes, type 'S' (0x53),
// number 0xE8.
static_assert(kLinkState == 0xC01053E8u);
static_assert(kCreateShareable == 0x402053E9u);
static_assert(kRegister == 0x402053EAu);
static_assert(kUnregister == 0x402053EBu);
static_assert(kIsServerConnected == 0x402053ECu);
static_assert(kSendMessage == 0x402853EDu);
static_assert(kSendModified == 0x404853EEu);
static_assert(kNextRequestSize == 0xC02853EFu);
static_assert(kGetMessage == 0xC02853F0u);
static_assert(kLockDmaBuf == 0x402853F1u);
static_assert(kUnlockDmaBuf == 0x402853F2u);
// _IO carries neither direction nor size, so just type and number remain.
static_assert(kRestartSp == 0x53F3u);
static_assert(kEnableSsr == 0x53F4u);

}  // namespace emu::uapi
