// Request and response messaging: the send- and get-message commands and the
// argument checks of both sides.
#pragma once

#include <stdint.h>

#include "vekar/vekar_dma.h"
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
// this receive (channel_exchange below).
int vekar_get_message(const char* ch_name, void* buf, uint32_t size, uint32_t timeout_ms);

// Receives and discards the replies owed on the channel (transport/
// owed_replies.h), waiting up to `timeout_ms` for each (0: without limit). A
// reply that does not come in time is taken as lost, and so are the others
// owed: nothing is owed afterwards. 0 then, with the number discarded in
// `*discarded` (may be null); -EINTR when a signal ended the wait and another
// failure of the receive (the driver's, -ENOMEM), with what is left still
// owed. The caller holds the channel's exchange guard.
int discard_owed_replies(const char* ch_name, uint32_t timeout_ms, int* discarded);

// What a client exchange does about replies that earlier exchanges on its
// channel gave up on.
enum class owed_replies {
  note,           // only counts its own reply as owed if it gives up on it (callers' clients)
  discard_first,  // discards those owed before it sends (the library's own channels)
};

// One client exchange on a validated channel name, under the name's exchange
// guard: (with discard_first) discard_owed_replies with `timeout_ms`, whose
// failure is the result and nothing is sent; the request, as a modified
// message when `table` is not null (copied); and the receive into `resp`.
// The result is the send's failure or vekar_get_message's result. A receive
// that ended without taking a message after the request was taken (anything
// but a size, -ENODATA, -EMSGSIZE or -ECONNRESET) leaves the reply owed; an
// SP restart during the wait (-ECONNRESET) forgets every reply owed.
int channel_exchange(const char* ch_name, const void* req, uint32_t req_size, const vekar_dma_info_table* table,
                     void* resp, uint32_t resp_size, uint32_t timeout_ms, owed_replies policy);

}  // namespace vekar
