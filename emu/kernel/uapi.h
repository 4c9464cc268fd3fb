// The drivers' records and command codes: the interface header the library
// issues them by (vekar/vekar_driver.h), under the names the emulated drivers
// use.
#pragma once

#include <stdint.h>

#include "vekar/vekar_driver.h"

namespace emu::uapi {

// Gives the library's own definitions second names: the constants take their values from its
// macros and the aliases are its structs, so the two sides cannot disagree on a code or a record's
// layout. The utility device shows the use: its command table pairs a code with a handler, and the
// handler views the command's record through the matching alias.
inline constexpr int kNameSize = VEKAR_CH_NAME_SIZE;
inline constexpr uint32_t kMaxMessage = VEKAR_MAX_MSG_SIZE;

using link_state = ::vekar_link_state_cmd;
using name_cmd = ::vekar_name_cmd;
using message_hdr = ::vekar_message_cmd;
using dma_info = ::vekar_dma_info_cmd_entry;
using modified_message_hdr = ::vekar_modified_message_cmd;
using next_request_size = ::vekar_next_request_size_cmd;
using dma_buf_lock = ::vekar_dma_buf_lock_cmd;

// Control device /dev/vekar.
inline constexpr uint32_t kLinkState = VEKAR_IOCTL_LINK_STATE;
inline constexpr uint32_t kCreateShareable = VEKAR_IOCTL_CREATE_SHAREABLE_CH;
inline constexpr uint32_t kRegister = VEKAR_IOCTL_REGISTER_CH;
inline constexpr uint32_t kUnregister = VEKAR_IOCTL_UNREGISTER_CH;
inline constexpr uint32_t kIsServerConnected = VEKAR_IOCTL_IS_SERVER_CONNECTED;
inline constexpr uint32_t kSendMessage = VEKAR_IOCTL_SEND_MESSAGE;
inline constexpr uint32_t kSendModified = VEKAR_IOCTL_SEND_MODIFIED_MESSAGE;
inline constexpr uint32_t kNextRequestSize = VEKAR_IOCTL_NEXT_REQUEST_SIZE;
inline constexpr uint32_t kGetMessage = VEKAR_IOCTL_GET_MESSAGE;
inline constexpr uint32_t kLockDmaBuf = VEKAR_IOCTL_LOCK_DMA_BUF;
inline constexpr uint32_t kUnlockDmaBuf = VEKAR_IOCTL_UNLOCK_DMA_BUF;
inline constexpr uint32_t kRestartSp = VEKAR_IOCTL_RESTART_SP;
inline constexpr uint32_t kEnableSsr = VEKAR_IOCTL_ENABLE_SSR;

// Utility device /dev/tevo_utils.
using event_wait_cmd = ::vekar_event_wait_cmd;
using event_signal_cmd = ::vekar_event_signal_cmd;
using ssr_state_cmd = ::vekar_ssr_state_cmd;
using fw_cmac_cmd = ::vekar_fw_cmac_cmd;
// The outcome, time-out and abort included, travels in the record's status while the command
// itself returns 0; an interrupted wait returns -EINTR instead.
inline constexpr uint32_t kWaitEvent = VEKAR_UTILS_WAIT_FOR_EVENT;
inline constexpr uint32_t kSignalEvent = VEKAR_UTILS_SIGNAL_EVENT;
// Uses the same record as kSignalEvent, event_signal_cmd: the handler reads event_id and writes
// status.
inline constexpr uint32_t kIsEventSignaled = VEKAR_UTILS_IS_EVENT_SIGNALED;
inline constexpr uint32_t kSetSsrState = VEKAR_UTILS_SET_SSR_STATE;
// The record carries only the table's length and address. The bytes arrive as payload after it,
// hence Layout::TableRecord in the command table where the device's other commands use
// Layout::Record.
inline constexpr uint32_t kFwCmac = VEKAR_UTILS_FW_CMAC;

}  // namespace emu::uapi
