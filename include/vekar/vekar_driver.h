/**
 * @file vekar_driver.h
 * @brief The kernel drivers' interface: the records, command codes and
 * constants of the control device /dev/vekar and the utility device
 * /dev/tevo_utils, as the library issues them.
 *
 * This is the one statement of that interface: the library, the emulator and
 * the tests use it, and a kernel driver can include it as it is (as its uapi
 * header). It needs only the kernel's own <linux/types.h> and
 * <linux/ioctl.h>: fixed-width kernel types, no pointers, every padding byte
 * an explicit field (named reserved), codes built with _IO, _IOW and _IOWR.
 * Records are in the processor's byte order and zero-filled by the library
 * before use; a channel name is NUL-terminated, at most 31 characters, in a
 * 32-byte field.
 *
 * @par Word sizes
 * Every record has the same size and field offsets for 32-bit and 64-bit
 * processes (asserted below; only 32-bit fields, and 64-bit fields at
 * 8-byte offsets in 8-byte-aligned records), so every command code is the
 * same for both and a 64-bit kernel serves a 32-bit process with its native
 * handlers. The one record that carries a user address is
 * #vekar_fw_cmac_cmd: its @c table is a __u64 that the driver turns into a
 * pointer with u64_to_user_ptr(). With no pointer-sized field anywhere,
 * compat_ptr_ioctl is all a driver needs as its compat_ioctl.
 *
 * @par Messages
 * For send-message, send-modified-message and get-message the size coded in
 * the command covers the header record only: the payload (1 to
 * #VEKAR_MAX_MSG_SIZE bytes) follows it in the same block; the header's
 * @c buffer_size gives its length (for get-message: the room after the
 * header).
 */
#ifndef VEKAR_DRIVER_H
#define VEKAR_DRIVER_H

#include <linux/ioctl.h>
#include <linux/types.h>

/** The ioctl type of both devices' commands ('S'). */
#define VEKAR_IOC_TYPE 'S'

#ifndef VEKAR_CH_NAME_SIZE
/** Size of a channel-name field, terminator included. */
#define VEKAR_CH_NAME_SIZE 32
#endif
#ifndef VEKAR_MAX_MSG_SIZE
/** Largest payload of a message, in bytes. */
#define VEKAR_MAX_MSG_SIZE 268
#endif
#ifndef VEKAR_LINK_STATE_EVENT_ID
/** The event number the link-state command always carries. */
#define VEKAR_LINK_STATE_EVENT_ID 100
#endif
/** Entries of a modified message's DMA-buffer table. */
#define VEKAR_DMA_TABLE_ENTRIES 4

/* ---- The control device /dev/vekar ---- */

/** Link state (#VEKAR_IOCTL_LINK_STATE). */
struct vekar_link_state_cmd {
  /** Always #VEKAR_LINK_STATE_EVENT_ID. */
  __u32 event_id;
  /** Non-zero: block until the state changes. */
  __u32 wait;
  /** The state when the command's result is 0: 1 or more up, 0 down. */
  __s32 cmd_ret;
  /** Zero. */
  __u32 reserved;
};

/** A channel name: create shareable, register, unregister, is server connected. */
struct vekar_name_cmd {
  /** The channel's name. */
  char ch_name[VEKAR_CH_NAME_SIZE];
};

/** Send message and get message: this header, then the payload. */
struct vekar_message_cmd {
  /** The channel's name. */
  char ch_name[VEKAR_CH_NAME_SIZE];
  /** Get message: how long to wait for one, in milliseconds. */
  __u32 timeout_ms;
  /** The payload's length (get message: the room for it). */
  __u32 buffer_size;
};

/** One DMA-buffer reference of a modified message. */
struct vekar_dma_info_cmd_entry {
  /** The buffer's descriptor in the calling process; unused entries 0. */
  __s32 fd;
  /** Offset into the buffer. */
  __u32 offset;
};

/** Send modified message: this header, then the payload. */
struct vekar_modified_message_cmd {
  /** The channel's name. */
  char ch_name[VEKAR_CH_NAME_SIZE];
  /** Unused by the send; zero. */
  __u32 timeout_ms;
  /** The payload's length. */
  __u32 buffer_size;
  /** The DMA buffers the payload refers to. */
  struct vekar_dma_info_cmd_entry info_table[VEKAR_DMA_TABLE_ENTRIES];
};

/** Next request size (#VEKAR_IOCTL_NEXT_REQUEST_SIZE). */
struct vekar_next_request_size_cmd {
  /** The channel's name. */
  char ch_name[VEKAR_CH_NAME_SIZE];
  /** Filled in by the driver: the next request's size. */
  __u32 next_req_size;
  /** Zero. */
  __u32 reserved;
};

/** Lock and unlock of a DMA buffer to a channel. */
struct vekar_dma_buf_lock_cmd {
  /** The channel's name. */
  char ch_name[VEKAR_CH_NAME_SIZE];
  /** The buffer's descriptor in the calling process. */
  __s32 fd;
  /** Zero. */
  __u32 reserved;
};

/** Link state; blocks with @c wait set (0xC01053E8). */
#define VEKAR_IOCTL_LINK_STATE _IOWR(VEKAR_IOC_TYPE, 0xE8, struct vekar_link_state_cmd)
/** Create a shareable channel (0x402053E9). */
#define VEKAR_IOCTL_CREATE_SHAREABLE_CH _IOW(VEKAR_IOC_TYPE, 0xE9, struct vekar_name_cmd)
/** Register a channel (0x402053EA). */
#define VEKAR_IOCTL_REGISTER_CH _IOW(VEKAR_IOC_TYPE, 0xEA, struct vekar_name_cmd)
/** Unregister a channel (0x402053EB). */
#define VEKAR_IOCTL_UNREGISTER_CH _IOW(VEKAR_IOC_TYPE, 0xEB, struct vekar_name_cmd)
/** Is the channel's server connected (0x402053EC). */
#define VEKAR_IOCTL_IS_SERVER_CONNECTED _IOW(VEKAR_IOC_TYPE, 0xEC, struct vekar_name_cmd)
/** Send a message (0x402853ED). */
#define VEKAR_IOCTL_SEND_MESSAGE _IOW(VEKAR_IOC_TYPE, 0xED, struct vekar_message_cmd)
/** Send a modified message (0x404853EE). */
#define VEKAR_IOCTL_SEND_MODIFIED_MESSAGE _IOW(VEKAR_IOC_TYPE, 0xEE, struct vekar_modified_message_cmd)
/** Size of the next request (0xC02853EF). */
#define VEKAR_IOCTL_NEXT_REQUEST_SIZE _IOWR(VEKAR_IOC_TYPE, 0xEF, struct vekar_next_request_size_cmd)
/** Get a message (0xC02853F0). */
#define VEKAR_IOCTL_GET_MESSAGE _IOWR(VEKAR_IOC_TYPE, 0xF0, struct vekar_message_cmd)
/** Lock a DMA buffer to a channel (0x402853F1). */
#define VEKAR_IOCTL_LOCK_DMA_BUF _IOW(VEKAR_IOC_TYPE, 0xF1, struct vekar_dma_buf_lock_cmd)
/** Unlock a DMA buffer (0x402853F2). */
#define VEKAR_IOCTL_UNLOCK_DMA_BUF _IOW(VEKAR_IOC_TYPE, 0xF2, struct vekar_dma_buf_lock_cmd)
/** Restart the SP subsystem; no record (0x53F3). */
#define VEKAR_IOCTL_RESTART_SP _IO(VEKAR_IOC_TYPE, 0xF3)
/** Enable subsystem restart; no record (0x53F4). */
#define VEKAR_IOCTL_ENABLE_SSR _IO(VEKAR_IOC_TYPE, 0xF4)

/* ---- The utility device /dev/tevo_utils ---- */

/** Wait for an SP event (#VEKAR_UTILS_WAIT_FOR_EVENT). */
struct vekar_event_wait_cmd {
  /** The event's number. */
  __u32 event_id;
  /** How long to wait, passed through from the caller. */
  __u32 timeout;
  /** Filled in by the driver: one of the EVENT_STATUS_ values. */
  __u32 status;
};

/** Signal an SP event, or ask whether it is signalled. */
struct vekar_event_signal_cmd {
  /** The event's number. */
  __u32 event_id;
  /** Filled in by the driver: one of the EVENT_STATUS_ values. */
  __u32 status;
};

/** Set whether an SP restart crashes the device. */
struct vekar_ssr_state_cmd {
  /** 1: a restart crashes the device; 0: the SP restarts alone. */
  __u32 disable_ssr;
};

/** Entries of the firmware-CMAC table: 0 the firmware; 1 to 4 nvm, asym,
 * crypt, keym; 5 to 7 uefi0 to uefi2 (absent ones zero). */
#define VEKAR_FW_CMAC_ENTRIES 8
/** Size of one CMAC in the table. */
#define VEKAR_FW_CMAC_SIZE 16
/** Size of the whole table: #VEKAR_FW_CMAC_ENTRIES CMACs of #VEKAR_FW_CMAC_SIZE bytes. */
#define VEKAR_FW_CMAC_TABLE_SIZE (VEKAR_FW_CMAC_ENTRIES * VEKAR_FW_CMAC_SIZE)

/** Hand the firmware-CMAC table to the utility device (#VEKAR_UTILS_FW_CMAC). */
struct vekar_fw_cmac_cmd {
  /** The table's address in the calling process (u64_to_user_ptr()). */
  __u64 table;
  /** The table's length: #VEKAR_FW_CMAC_TABLE_SIZE. */
  __u64 length;
};

/** Wait for an SP event (0xC00C5302). */
#define VEKAR_UTILS_WAIT_FOR_EVENT _IOWR(VEKAR_IOC_TYPE, 0x02, struct vekar_event_wait_cmd)
/** Signal an SP event (0xC0085303). */
#define VEKAR_UTILS_SIGNAL_EVENT _IOWR(VEKAR_IOC_TYPE, 0x03, struct vekar_event_signal_cmd)
/** Is an SP event signalled (0xC0085304). */
#define VEKAR_UTILS_IS_EVENT_SIGNALED _IOWR(VEKAR_IOC_TYPE, 0x04, struct vekar_event_signal_cmd)
/** Set the restart setting (0xC0045305). */
#define VEKAR_UTILS_SET_SSR_STATE _IOWR(VEKAR_IOC_TYPE, 0x05, struct vekar_ssr_state_cmd)
/** Hand over the firmware-CMAC table (0xC0105306). */
#define VEKAR_UTILS_FW_CMAC _IOWR(VEKAR_IOC_TYPE, 0x06, struct vekar_fw_cmac_cmd)

/** An event's status: signalled. */
#define EVENT_STATUS_SIGNALED 0xAAAAu
/** An event's status: the wait timed out. */
#define EVENT_STATUS_TIMEOUT 0xEEE1u
/** An event's status: the wait was aborted. */
#define EVENT_STATUS_ABORTED 0xEEE2u
/** An event's status: not signalled. */
#define EVENT_STATUS_NOT_SIGNALED 0xFFFFu

/* ---- Sizes, offsets and codes, the same on every word size ---- */

/** @cond VEKAR_DRIVER_CHECKS */
#ifdef __cplusplus
#define VEKAR_DRIVER_CHECK(what) static_assert(what, #what)
#else
#define VEKAR_DRIVER_CHECK(what) _Static_assert(what, #what)
#endif
#define VEKAR_DRIVER_AT(record, field, offset) VEKAR_DRIVER_CHECK(__builtin_offsetof(struct record, field) == (offset))

VEKAR_DRIVER_CHECK(sizeof(struct vekar_link_state_cmd) == 16);
VEKAR_DRIVER_AT(vekar_link_state_cmd, event_id, 0);
VEKAR_DRIVER_AT(vekar_link_state_cmd, wait, 4);
VEKAR_DRIVER_AT(vekar_link_state_cmd, cmd_ret, 8);
VEKAR_DRIVER_AT(vekar_link_state_cmd, reserved, 12);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_name_cmd) == 32);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_message_cmd) == 40);
VEKAR_DRIVER_AT(vekar_message_cmd, timeout_ms, 32);
VEKAR_DRIVER_AT(vekar_message_cmd, buffer_size, 36);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_dma_info_cmd_entry) == 8);
VEKAR_DRIVER_AT(vekar_dma_info_cmd_entry, offset, 4);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_modified_message_cmd) == 72);
VEKAR_DRIVER_AT(vekar_modified_message_cmd, timeout_ms, 32);
VEKAR_DRIVER_AT(vekar_modified_message_cmd, buffer_size, 36);
VEKAR_DRIVER_AT(vekar_modified_message_cmd, info_table, 40);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_next_request_size_cmd) == 40);
VEKAR_DRIVER_AT(vekar_next_request_size_cmd, next_req_size, 32);
VEKAR_DRIVER_AT(vekar_next_request_size_cmd, reserved, 36);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_dma_buf_lock_cmd) == 40);
VEKAR_DRIVER_AT(vekar_dma_buf_lock_cmd, fd, 32);
VEKAR_DRIVER_AT(vekar_dma_buf_lock_cmd, reserved, 36);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_event_wait_cmd) == 12);
VEKAR_DRIVER_AT(vekar_event_wait_cmd, timeout, 4);
VEKAR_DRIVER_AT(vekar_event_wait_cmd, status, 8);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_event_signal_cmd) == 8);
VEKAR_DRIVER_AT(vekar_event_signal_cmd, status, 4);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_ssr_state_cmd) == 4);
VEKAR_DRIVER_CHECK(sizeof(struct vekar_fw_cmac_cmd) == 16);
VEKAR_DRIVER_AT(vekar_fw_cmac_cmd, table, 0);
VEKAR_DRIVER_AT(vekar_fw_cmac_cmd, length, 8);
/* Its 64-bit fields sit at 8-byte offsets: the record is the same where a
 * __u64 is aligned to 4 bytes (i386) and where to 8. */

VEKAR_DRIVER_CHECK(VEKAR_IOCTL_LINK_STATE == 0xC01053E8u);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_CREATE_SHAREABLE_CH == 0x402053E9u);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_REGISTER_CH == 0x402053EAu);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_UNREGISTER_CH == 0x402053EBu);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_IS_SERVER_CONNECTED == 0x402053ECu);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_SEND_MESSAGE == 0x402853EDu);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE == 0x404853EEu);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_NEXT_REQUEST_SIZE == 0xC02853EFu);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_GET_MESSAGE == 0xC02853F0u);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_LOCK_DMA_BUF == 0x402853F1u);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_UNLOCK_DMA_BUF == 0x402853F2u);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_RESTART_SP == 0x53F3u);
VEKAR_DRIVER_CHECK(VEKAR_IOCTL_ENABLE_SSR == 0x53F4u);
VEKAR_DRIVER_CHECK(VEKAR_UTILS_WAIT_FOR_EVENT == 0xC00C5302u);
VEKAR_DRIVER_CHECK(VEKAR_UTILS_SIGNAL_EVENT == 0xC0085303u);
VEKAR_DRIVER_CHECK(VEKAR_UTILS_IS_EVENT_SIGNALED == 0xC0085304u);
VEKAR_DRIVER_CHECK(VEKAR_UTILS_SET_SSR_STATE == 0xC0045305u);
VEKAR_DRIVER_CHECK(VEKAR_UTILS_FW_CMAC == 0xC0105306u);

#undef VEKAR_DRIVER_AT
#undef VEKAR_DRIVER_CHECK
/** @endcond */

#endif /* VEKAR_DRIVER_H */
