// The command protocol of the SP's IAR service on "sp_nvm": command
// identifiers, the SET_BUF request, one command exchange and SET_BUF itself.
// Every reply is one 4-byte status word.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vekar/vekar_dma.h"

namespace vekar {

// Identifiers, stored little-endian at offset 0 of the request; read most
// significant byte first they spell "IAR" and a letter.
inline constexpr uint32_t IAR_CMD_INIT = 0x49415249;        // 'IARI'
inline constexpr uint32_t IAR_CMD_SET_BUF = 0x49415242;     // 'IARB'
inline constexpr uint32_t IAR_CMD_CALC_CMAC = 0x49415243;   // 'IARC'
inline constexpr uint32_t IAR_CMD_ACTIVATE = 0x49415241;    // 'IARA'
inline constexpr uint32_t IAR_CMD_GET_STATUS = 0x49415250;  // 'IARP'

inline constexpr uint32_t IAR_CMD_TIMEOUT_MS = 5000;
inline constexpr uint32_t IAR_RESPONSE_SIZE = 4;
// Offset of the buffer address in the SET_BUF request: where DMA entry 0 points.
inline constexpr uint32_t IAR_SET_BUF_ADDR_OFFSET = 4;

// The SET_BUF request: the shared buffer's address in the library's own
// mapping (not 8-byte aligned) and its size.
struct __attribute__((packed)) iar_set_buf_req {
  uint32_t cmd_id;
  uint64_t buf_addr;
  uint32_t buf_size;
};
static_assert(sizeof(iar_set_buf_req) == 16);
static_assert(offsetof(iar_set_buf_req, cmd_id) == 0);
static_assert(offsetof(iar_set_buf_req, buf_addr) == IAR_SET_BUF_ADDR_OFFSET);
static_assert(offsetof(iar_set_buf_req, buf_size) == 12);

// One exchange with the IAR service on a client registration of its own:
// link check, registration, the server wait (100 polls 10 ms apart), the lock
// of DMA entry 0's buffer when a table is given, the send (modified with the
// table, else plain) and the 4-byte response, each with 5000 ms. 4 when a
// 4-byte response arrived in `resp`; -EFAULT on every failure. A buffer
// locked here stays locked after a successful exchange and is unlocked after
// a failed one.
int iar_send_cmd(const char* cmd_name, const void* req, uint32_t req_size, uint32_t* resp,
                 const vekar_dma_info_table* dma_table);

// Logs the SP's status word for a command under `routine`: the two success
// messages, or the refusal. True for IAR_STATUS_SUCCESS.
bool iar_log_kiv_status(const char* routine, uint32_t status);

// Announces the shared buffer (its address in this process and its DMA-BUF
// descriptor) with SET_BUF. 0 on success; the negative result of
// iar_send_cmd; or the SP's status word when it is not IAR_STATUS_SUCCESS
// (so a status of 0 counts as success).
int iar_set_buffer_cmd(void* shared_buf, int32_t fd);

}  // namespace vekar
