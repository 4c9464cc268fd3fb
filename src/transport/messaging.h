// Request and response messaging: the send- and get-message commands and the
// argument checks of both sides.
#pragma once

#include <stdint.h>

#include "vekar/vekar_transport.h"

namespace vekar {

// 0 or -EINVAL (with one error message) for a client exchange's arguments.
int vekar_send_message_input_validation(const vekar_client* client, const void* req, uint32_t req_size,
                                        const void* resp, uint32_t resp_size);
// 0 or -EINVAL for a server response's arguments (the channel must be in
// VEKAR_CH_STATE_REQ_READ).
int vekar_send_response_input_validation(const vekar_service* service, const void* resp, uint32_t resp_size);

// Sends `size` bytes of `buf` on the channel: the driver's result or a
// negated errno value.
int vekar_send_message(const char* ch_name, const void* buf, uint32_t size, uint32_t timeout_ms);
// Receives one message of at most `size` bytes into `buf`: its size (1 to
// 268), or -ETIMEDOUT and other driver errors, -ENODATA for an empty message,
// -EMSGSIZE for one above 268 bytes or above `size` (nothing is copied),
// -EINVAL for a `size` of 0. The driver is offered at most
// VEKAR_MAX_SERVER_REQ_BUF bytes of room. A client exchange holds the
// channel's exchange guard (transport/exchange_guard.h) around its send and
// this receive.
int vekar_get_message(const char* ch_name, void* buf, uint32_t size, uint32_t timeout_ms);

}  // namespace vekar
