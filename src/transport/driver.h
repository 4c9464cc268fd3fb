// The channel driver's command codes and records.
#pragma once

#include <vekar_base/unique_fd.h>

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

#include "vekar/vekar_transport.h"

namespace vekar {

inline constexpr size_t kChNameSize = 32;        // VEKAR_CH_NAME_SIZE
inline constexpr uint32_t kLinkStateEventId = 100;  // VEKAR_LINK_STATE_EVENT_ID

struct vekar_link_state_cmd {
  uint32_t event_id;
  uint32_t wait;
  int32_t cmd_ret;
  uint32_t reserved;
};
static_assert(sizeof(vekar_link_state_cmd) == 16);
static_assert(offsetof(vekar_link_state_cmd, event_id) == 0);
static_assert(offsetof(vekar_link_state_cmd, wait) == 4);
static_assert(offsetof(vekar_link_state_cmd, cmd_ret) == 8);
static_assert(offsetof(vekar_link_state_cmd, reserved) == 12);

struct vekar_name_cmd {
  char ch_name[kChNameSize];
};
static_assert(sizeof(vekar_name_cmd) == 32);

struct vekar_message_cmd {
  char ch_name[kChNameSize];
  uint32_t timeout_ms;
  uint32_t buffer_size;
  // The payload follows the header in the same block.
};
static_assert(sizeof(vekar_message_cmd) == 40);
static_assert(offsetof(vekar_message_cmd, timeout_ms) == 32);
static_assert(offsetof(vekar_message_cmd, buffer_size) == 36);

struct vekar_dma_info_cmd_entry {
  int32_t fd;
  uint32_t offset;
};

struct vekar_modified_message_cmd {
  char ch_name[kChNameSize];
  uint32_t timeout_ms;
  uint32_t buffer_size;
  vekar_dma_info_cmd_entry info_table[4];
  // The payload follows the header in the same block.
};
static_assert(sizeof(vekar_modified_message_cmd) == 72);
static_assert(offsetof(vekar_modified_message_cmd, timeout_ms) == 32);
static_assert(offsetof(vekar_modified_message_cmd, buffer_size) == 36);
static_assert(offsetof(vekar_modified_message_cmd, info_table) == 40);

struct vekar_next_request_size_cmd {
  char ch_name[kChNameSize];
  uint32_t next_req_size;
  uint32_t reserved;
};
static_assert(sizeof(vekar_next_request_size_cmd) == 40);
static_assert(offsetof(vekar_next_request_size_cmd, next_req_size) == 32);

struct vekar_dma_buf_lock_cmd {
  char ch_name[kChNameSize];
  int32_t fd;
  uint32_t reserved;
};
static_assert(sizeof(vekar_dma_buf_lock_cmd) == 40);
static_assert(offsetof(vekar_dma_buf_lock_cmd, fd) == 32);

inline constexpr uint32_t VEKAR_IOCTL_LINK_STATE = _IOWR('S', 0xE8, vekar_link_state_cmd);
inline constexpr uint32_t VEKAR_IOCTL_CREATE_SHAREABLE_CH = _IOW('S', 0xE9, vekar_name_cmd);
inline constexpr uint32_t VEKAR_IOCTL_REGISTER_CH = _IOW('S', 0xEA, vekar_name_cmd);
inline constexpr uint32_t VEKAR_IOCTL_UNREGISTER_CH = _IOW('S', 0xEB, vekar_name_cmd);
inline constexpr uint32_t VEKAR_IOCTL_IS_SERVER_CONNECTED = _IOW('S', 0xEC, vekar_name_cmd);
inline constexpr uint32_t VEKAR_IOCTL_SEND_MESSAGE = _IOW('S', 0xED, vekar_message_cmd);
inline constexpr uint32_t VEKAR_IOCTL_SEND_MODIFIED_MESSAGE = _IOW('S', 0xEE, vekar_modified_message_cmd);
inline constexpr uint32_t VEKAR_IOCTL_NEXT_REQUEST_SIZE = _IOWR('S', 0xEF, vekar_next_request_size_cmd);
inline constexpr uint32_t VEKAR_IOCTL_GET_MESSAGE = _IOWR('S', 0xF0, vekar_message_cmd);
inline constexpr uint32_t VEKAR_IOCTL_LOCK_DMA_BUF = _IOW('S', 0xF1, vekar_dma_buf_lock_cmd);
inline constexpr uint32_t VEKAR_IOCTL_UNLOCK_DMA_BUF = _IOW('S', 0xF2, vekar_dma_buf_lock_cmd);
inline constexpr uint32_t VEKAR_IOCTL_RESTART_SP = _IO('S', 0xF3);
inline constexpr uint32_t VEKAR_IOCTL_ENABLE_SSR = _IO('S', 0xF4);

static_assert(VEKAR_IOCTL_LINK_STATE == 0xC01053E8u);
static_assert(VEKAR_IOCTL_CREATE_SHAREABLE_CH == 0x402053E9u);
static_assert(VEKAR_IOCTL_REGISTER_CH == 0x402053EAu);
static_assert(VEKAR_IOCTL_UNREGISTER_CH == 0x402053EBu);
static_assert(VEKAR_IOCTL_IS_SERVER_CONNECTED == 0x402053ECu);
static_assert(VEKAR_IOCTL_SEND_MESSAGE == 0x402853EDu);
static_assert(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE == 0x404853EEu);
static_assert(VEKAR_IOCTL_NEXT_REQUEST_SIZE == 0xC02853EFu);
static_assert(VEKAR_IOCTL_GET_MESSAGE == 0xC02853F0u);
static_assert(VEKAR_IOCTL_LOCK_DMA_BUF == 0x402853F1u);
static_assert(VEKAR_IOCTL_UNLOCK_DMA_BUF == 0x402853F2u);
static_assert(VEKAR_IOCTL_RESTART_SP == 0x53F3u);
static_assert(VEKAR_IOCTL_ENABLE_SSR == 0x53F4u);

// Waits until the SP kernel and control device nodes exist as character
// devices; true when both are ready.
bool wait_skp_ready();

// Issues a control-device command on `fd` as vekar_ioctl does on the shared
// descriptor (with its messages): the result, or the negated errno value.
int issue_control_command(int fd, unsigned long cmd, void* arg);

// A control-device descriptor of the caller's own, for a link watch whose
// answers must not depend on other threads' commands (the driver keeps what
// it told a descriptor per descriptor). Empty after the failure's message.
unique_fd open_watch_descriptor();

}  // namespace vekar
