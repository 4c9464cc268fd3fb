// The control device's records and command codes as the driver takes them,
// for the checks that ask the driver directly (through vekar_ioctl).
#pragma once

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

#include "vekar.h"

namespace vekar_check {

struct name_cmd {
  char ch_name[VEKAR_CH_NAME_SIZE];
};
static_assert(sizeof(name_cmd) == 32);

struct link_state_cmd {
  uint32_t event_id;  // always VEKAR_LINK_STATE_EVENT_ID
  uint32_t wait;      // 1: until the state changes
  int32_t cmd_ret;    // the state when the command's result is 0
  uint32_t reserved;
};
static_assert(sizeof(link_state_cmd) == 16);
static_assert(offsetof(link_state_cmd, wait) == 4);
static_assert(offsetof(link_state_cmd, cmd_ret) == 8);
static_assert(offsetof(link_state_cmd, reserved) == 12);

// Send and get message: this header, then the payload in the same block.
struct message_cmd {
  char ch_name[VEKAR_CH_NAME_SIZE];
  uint32_t timeout_ms;
  uint32_t buffer_size;
};
static_assert(sizeof(message_cmd) == 40);
static_assert(offsetof(message_cmd, timeout_ms) == 32);
static_assert(offsetof(message_cmd, buffer_size) == 36);

inline constexpr uint32_t kLinkState = _IOWR('S', 0xE8, link_state_cmd);
inline constexpr uint32_t kRegister = _IOW('S', 0xEA, name_cmd);
inline constexpr uint32_t kUnregister = _IOW('S', 0xEB, name_cmd);
inline constexpr uint32_t kIsServerConnected = _IOW('S', 0xEC, name_cmd);
inline constexpr uint32_t kSendMessage = _IOW('S', 0xED, message_cmd);
inline constexpr uint32_t kGetMessage = _IOWR('S', 0xF0, message_cmd);
static_assert(kLinkState == 0xC01053E8u);
static_assert(kRegister == 0x402053EAu);
static_assert(kUnregister == 0x402053EBu);
static_assert(kIsServerConnected == 0x402053ECu);
static_assert(kSendMessage == 0x402853EDu);
static_assert(kGetMessage == 0xC02853F0u);

// Codes next to the command set (numbers 0xE8 to 0xF4), which no driver
// command has.
inline constexpr uint32_t kUnknownBelow = _IOWR('S', 0xE7, link_state_cmd);
inline constexpr uint32_t kUnknownAbove = _IOWR('S', 0xF5, link_state_cmd);

}  // namespace vekar_check
