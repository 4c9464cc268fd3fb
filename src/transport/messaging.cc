// Request and response messaging: the synchronous client exchange (and the
// discarding of replies earlier exchanges gave up on), server registration
// and the server's request cycle.
#define LOG_TAG "vekarlib"

#include "transport/messaging.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "common/heap_block.h"
#include "common/log.h"
#include "common/secure_zero.h"
#include "common/strings.h"
#include "common/thread_id.h"
#include "transport/channels.h"
#include "transport/driver.h"
#include "transport/exchange_guard.h"
#include "transport/exchange_test_access.h"
#include "transport/handle_calls.h"
#include "transport/modified_messages.h"
#include "transport/owed_replies.h"

namespace vekar {
namespace {

// A message command block on the caller's stack: the header and room for
// `Room` payload bytes. Only the header and the payload in use are zeroed, so
// an exchange allocates nothing and touches no more than it sends.
template <uint32_t Room>
struct message_block {
  alignas(vekar_message_cmd) unsigned char bytes[sizeof(vekar_message_cmd) + Room];

  // The payload is zeroed unless the caller fills it at once (`filled`).
  // The header is written whole: the zero-filled name field, the time-out
  // and the size.
  message_block(const channel_name_field& name, uint32_t size, uint32_t timeout_ms, bool filled = false) {
    static_assert(sizeof(vekar_message_cmd) == sizeof(name.bytes) + 2 * sizeof(uint32_t));
    auto* hdr = header();
    memcpy(hdr->ch_name, name.bytes, sizeof(name.bytes));
    hdr->timeout_ms = timeout_ms;
    hdr->buffer_size = size;
    if (!filled) memset(payload(), 0, size);
  }
  message_block(const char* ch_name, uint32_t size, uint32_t timeout_ms, bool filled = false)
      : message_block(channel_name_field(ch_name), size, timeout_ms, filled) {}
  vekar_message_cmd* header() { return reinterpret_cast<vekar_message_cmd*>(bytes); }
  unsigned char* payload() { return bytes + sizeof(vekar_message_cmd); }
};

}  // namespace

int vekar_send_message_input_validation(const vekar_client* client, const void* req, uint32_t req_size,
                                        const void* resp, uint32_t resp_size) {
  static constexpr char kRoutine[] = "vekar_send_message_input_validation";
  if (client == nullptr) {
    LOGE_AS(kRoutine, "invalid client param\n");
    return -EINVAL;
  }
  if (req == nullptr) {
    LOGE_AS(kRoutine, "invalid req_ptr param\n");
    return -EINVAL;
  }
  if (resp == nullptr) {
    LOGE_AS(kRoutine, "invalid resp_ptr param\n");
    return -EINVAL;
  }
  if (req_size < 1 || req_size > VEKAR_MAX_MSG_SIZE) {
    LOGE_AS(kRoutine, "invalid req_size [%d] param\n", static_cast<int>(req_size));
    return -EINVAL;
  }
  if (resp_size == 0) {
    LOGE_AS(kRoutine, "invalid zero response size\n");
    return -EINVAL;
  }
  const vekar_channel* ch = client->ch;
  if (ch == nullptr || ch->magic != VEKAR_CH_MAGIC || ch->ch_name[0] == '\0') {
    LOGE_AS(kRoutine, "invalid ch\n");
    return -EINVAL;
  }
  size_t len = 0;
  while (len < kChNameSize && ch->ch_name[len] != '\0') ++len;
  if (len == kChNameSize) {
    LOGE_AS(kRoutine, "invalid ch name\n");
    return -EINVAL;
  }
  return 0;
}

int vekar_send_response_input_validation(const vekar_service* service, const void* resp, uint32_t resp_size) {
  static constexpr char kRoutine[] = "vekar_send_response_input_validation";
  if (service == nullptr) {
    LOGE_AS(kRoutine, "Invalid NULL server pointer\n");
    return -EINVAL;
  }
  if (resp == nullptr) {
    LOGE_AS(kRoutine, "Invalid NULL response pointer\n");
    return -EINVAL;
  }
  if (resp_size < 1 || resp_size > VEKAR_MAX_MSG_SIZE) {
    LOGE_AS(kRoutine, "Invalid response buffer size [%d]\n", static_cast<int>(resp_size));
    return -EINVAL;
  }
  const vekar_channel* ch = service->ch;
  if (ch == nullptr || ch->magic != VEKAR_CH_MAGIC) {
    LOGE_AS(kRoutine, "Invalid channel\n");
    return -EINVAL;
  }
  if (ch->ch_name[0] == '\0') {
    LOGE_AS(kRoutine, "Invalid channel name\n");
    return -EINVAL;
  }
  // Only vekar_server_wait_for_request sets this state here, and a sent response replaces it, so
  // each request that was read can be answered once.
  if (ch->state != VEKAR_CH_STATE_REQ_READ) {
    LOGE_AS(kRoutine, "invalid channel state\n");
    return -EINVAL;
  }
  return 0;
}

namespace {

// `debug`: whether debug messages are logged (LOG_DEBUG_ON), asked by the
// caller once for its run of messages.
int send_message(const channel_name_field& name, const void* buf, uint32_t size, uint32_t timeout_ms, bool debug) {
  static constexpr char kRoutine[] = "vekar_send_message";
  if (size > VEKAR_MAX_SERVER_REQ_BUF) {
    LOGE_AS(kRoutine, "Vekar send message cmd: invalid size [%u]\n", size);
    return -EINVAL;
  }
  message_block<VEKAR_MAX_SERVER_REQ_BUF> block(name, size, timeout_ms, true);
  memcpy(block.payload(), buf, size);
  LOGD_IF(debug, kRoutine, "Vekar send message cmd: ch_name [%s], buffer_size [%u], timeout_ms [%u]\n",
          block.header()->ch_name, size, timeout_ms);
  int ret = control_command(VEKAR_IOCTL_SEND_MESSAGE, block.bytes, debug);
  LOGD_IF(debug, kRoutine, "Vekar send message cmd done: ch_name[%s], ret[%d]\n", name.bytes, ret);
  return ret;
}

int get_message(const channel_name_field& name, void* buf, uint32_t size, uint32_t timeout_ms, bool debug) {
  static constexpr char kRoutine[] = "vekar_get_message";
  if (size == 0) {
    LOGE_AS(kRoutine, "Vekar get message cmd failed: invalid zero buffer size, ch_name[%s]\n", name.bytes);
    return -EINVAL;
  }
  // No message is larger than the largest buffer the library hands in (a
  // server's request buffer), so the driver is never offered more room and
  // the block stays small whatever the caller's buffer.
  if (size > VEKAR_MAX_SERVER_REQ_BUF) size = VEKAR_MAX_SERVER_REQ_BUF;
  message_block<VEKAR_MAX_SERVER_REQ_BUF> block(name, size, timeout_ms);
  auto* hdr = block.header();
  int ret = control_command(VEKAR_IOCTL_GET_MESSAGE, block.bytes, debug);
  if (ret >= 1 && ret <= VEKAR_MAX_MSG_SIZE && static_cast<uint32_t>(ret) <= size) {
    memcpy(buf, block.payload(), static_cast<size_t>(ret));
    LOGD_IF(debug, kRoutine, "Vekar get message cmd done: ch_name[%s], message size[%d]\n", hdr->ch_name, ret);
    return ret;
  }
  int err = ret;
  if (ret == 0) {
    LOGE_AS(kRoutine, "Vekar get message cmd failed: invalid zero size message, ch_name[%s]\n", hdr->ch_name);
    err = -ENODATA;
  } else if (ret > 0) {
    err = -EMSGSIZE;  // larger than the protocol allows or than the caller's buffer
  }
  LOGE_AS(kRoutine, "Vekar get message cmd failed: ch_name[%s], ret[%d]\n", hdr->ch_name, ret == 0 ? err : ret);
  return err;
}

}  // namespace

int vekar_send_message(const char* ch_name, const void* buf, uint32_t size, uint32_t timeout_ms) {
  return send_message(channel_name_field(ch_name), buf, size, timeout_ms, true);
}

int vekar_get_message(const char* ch_name, void* buf, uint32_t size, uint32_t timeout_ms) {
  return get_message(channel_name_field(ch_name), buf, size, timeout_ms, true);
}

namespace {

// Whether a receive that failed with `ret`, after the request was taken,
// left the reply to come: it took no message and the SP did not restart.
bool reply_left_owed(int ret) { return ret < 0 && ret != -ENODATA && ret != -EMSGSIZE && ret != -ECONNRESET; }

}  // namespace

namespace {

// How long an exchange on a channel that may be behind waits, after its
// reply, for a second message (at most its own time-out).
constexpr uint32_t kSurplusWaitMs = 20;
// The longest single wait for an owed reply, in milliseconds.
constexpr uint32_t kOwedWaitSliceMs = 100;

// Set by tests only (exchange_test_access.h).
std::atomic<uint32_t> g_own_timeout_divisor{1};

int64_t ms_to_ns(uint32_t ms) { return static_cast<int64_t>(ms) * 1000000; }

// The time-out for a wait that must end at `deadline_ns`: at least 1 ms (a
// driver time-out of 0 would wait without limit), rounded up.
uint32_t ms_until(int64_t deadline_ns) {
  const int64_t left = deadline_ns - monotonic_ns();
  if (left <= 1000000) return 1;
  const int64_t ms = (left + 999999) / 1000000;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// Whether a receive's result means it took a message off the queue.
bool took_message(int ret) { return ret >= 0 || ret == -EMSGSIZE; }

// Receives and drops one message of the channel, waiting up to `timeout_ms`.
int take_and_drop(const char* ch_name, uint32_t timeout_ms) {
  message_block<VEKAR_MAX_MSG_SIZE> block(ch_name, VEKAR_MAX_MSG_SIZE, timeout_ms);
  return vekar_ioctl(VEKAR_IOCTL_GET_MESSAGE, block.bytes);
}

// After an exchange on a channel that may be behind took a message as its
// reply: waits briefly for more. None: the reply stands (`ret`). More: the
// channel was behind and the reply taken may be another exchange's, so the
// surplus (up to what is outstanding) is dropped, the channel is in step
// again, and the exchange fails with -ESTALE. A signal or a restart during
// the check ends it without vouching for the reply.
int check_in_step(const char* ch_name, int ret, int64_t sent_ns, uint32_t timeout_ms) {
  static constexpr char kRoutine[] = "check_in_step";
  const uint32_t wait_ms = timeout_ms != 0 && timeout_ms < kSurplusWaitMs ? timeout_ms : kSurplusWaitMs;
  const uint32_t outstanding = replies_outstanding(ch_name) + 1;  // and the exchange's own
  if (outstanding == 1) return ret;
  uint32_t taken = 1;
  int check = 0;
  while (taken < outstanding) {
    check = take_and_drop(ch_name, wait_ms);
    if (!took_message(check)) break;
    ++taken;
  }
  if (taken == 1 && check == -ETIMEDOUT) return ret;
  if (check == -ECONNRESET) {
    forget_all_owed_replies();
    return -ECONNRESET;
  }
  settle_taken_messages(ch_name, taken, sent_ns);
  if (taken == 1) {
    LOGE_AS(kRoutine, "Check for a surplus reply failed: ch_name[%s], ret[%d]\n", ch_name, check);
    return check < 0 ? check : -EIO;
  }
  LOGE_AS(kRoutine, "Channel was behind, reply not trusted: ch_name[%s], messages dropped[%u]\n", ch_name,
          taken - 1);
  return -ESTALE;
}

}  // namespace

int discard_owed_replies(const char* ch_name, uint32_t timeout_ms, int* discarded) {
  static constexpr char kRoutine[] = "discard_owed_replies";
  int taken = 0;
  if (discarded != nullptr) *discarded = 0;
  int64_t sent_ns = 0;
  while (uint32_t owed = owed_reply_count(ch_name, &sent_ns)) {
    // Each reply is awaited until the time-out after its own request's send,
    // however long ago that was: not a time-out from now. The wait goes in
    // slices, so that a restart another thread learns of (which forgets the
    // reply) ends it soon.
    const int64_t deadline_ns = sent_ns + ms_to_ns(timeout_ms);
    const uint32_t left_ms = timeout_ms == 0 ? kOwedWaitSliceMs : ms_until(deadline_ns);
    const uint32_t wait_ms = left_ms < kOwedWaitSliceMs ? left_ms : kOwedWaitSliceMs;
    LOGD_AS(kRoutine, "Wait for a late reply: ch_name[%s], owed[%u], timeout_ms [%u]\n", ch_name, owed, left_ms);
    int ret = take_and_drop(ch_name, wait_ms);
    if (took_message(ret)) {
      // Any message taken now is one the SP sent before this exchange's
      // request: a late reply, whatever its size (one too large was dropped).
      ++taken;
      if (discarded != nullptr) *discarded = taken;
      const uint32_t left = settle_owed_reply(ch_name);
      LOGD_AS(kRoutine, "Late reply discarded: ch_name[%s], size[%d], still owed[%u]\n", ch_name, ret, left);
      continue;
    }
    if (ret == -ETIMEDOUT) {
      if (timeout_ms == 0 || monotonic_ns() < deadline_ns) continue;  // the next slice, if still owed
      LOGE_AS(kRoutine, "Late reply did not come, taken as lost: ch_name[%s], owed[%u]\n", ch_name, owed);
      give_up_owed_replies(ch_name, deadline_ns + ms_to_ns(timeout_ms) * (kWatchFactor - 1));
      return 0;
    }
    if (ret == -ECONNRESET) {
      LOGD_AS(kRoutine, "SP restarted, no late reply to wait for: ch_name[%s]\n", ch_name);
      forget_all_owed_replies();
      return 0;
    }
    LOGE_AS(kRoutine, "Wait for a late reply failed: ch_name[%s], ret[%d]\n", ch_name, ret);
    return ret;
  }
  return 0;
}

int channel_exchange(const char* ch_name, const void* req, uint32_t req_size, const vekar_dma_info_table* table,
                     void* resp, uint32_t resp_size, uint32_t timeout_ms, owed_replies policy) {
  static constexpr char kRoutine[] = "channel_exchange";
  const channel_name_field name(ch_name);
  // Asked once: the exchange's progress messages are skipped, calls and all,
  // while debug messages are not logged.
  const bool debug = LOG_DEBUG_ON();
  channel_exchange_guard exchange(name);
  int ret = 0;
  if (policy == owed_replies::discard_first) {
    if (const uint32_t divisor = g_own_timeout_divisor.load(std::memory_order_relaxed); divisor > 1) {
      timeout_ms = timeout_ms / divisor != 0 ? timeout_ms / divisor : 1;
    }
    ret = discard_owed_replies(ch_name, timeout_ms, nullptr);
    if (ret < 0) return ret;
  }
  if (table != nullptr) {
    vekar_dma_info_table copy = *table;
    ret = vekar_send_modified_message(ch_name, req, req_size, &copy, timeout_ms);
  } else {
    ret = send_message(name, req, req_size, timeout_ms, debug);
  }
  if (ret < 0) return ret;
  const int64_t sent_ns = monotonic_ns();
  ret = get_message(name, resp, resp_size, timeout_ms, debug);
  if (ret >= 1) {
    if (channel_may_be_behind(ch_name)) ret = check_in_step(ch_name, ret, sent_ns, timeout_ms);
  } else if (ret == -ECONNRESET) {
    forget_all_owed_replies();
  } else if (reply_left_owed(ret)) {
    const uint32_t owed = note_owed_reply(ch_name, sent_ns);
    LOGD_AS(kRoutine, "Reply left to come: ch_name[%s], ret[%d], owed[%u]\n", ch_name, ret, owed);
  }
  return ret;
}

namespace exchange_test_access {

void set_own_timeout_divisor(uint32_t divisor) { g_own_timeout_divisor.store(divisor); }

}  // namespace exchange_test_access

}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int vekar_client_send_message_sync(vekar_client* client, const void* req, uint32_t req_size,
                                                           void* resp, uint32_t resp_size, uint32_t timeout_ms) {
  handle_call call(client);
  if (refused_call(call, "vekar_client_send_message_sync")) return -EINVAL;
  int ret = vekar_send_message_input_validation(client, req, req_size, resp, resp_size);
  if (ret != 0) return ret;
  return channel_exchange(client->ch->ch_name, req, req_size, nullptr, resp, resp_size, timeout_ms,
                          owed_replies::note);
}

extern "C" VEKAR_EXPORT int vekar_client_discard_stale_replies(vekar_client* client, uint32_t timeout_ms) {
  handle_call call(client);
  if (refused_call(call, "vekar_client_discard_stale_replies")) return -EINVAL;
  if (!is_valid_vekar_client_handle(client)) return -EINVAL;
  const char* ch_name = client->ch->ch_name;
  channel_exchange_guard exchange(ch_name);
  int discarded = 0;
  int ret = discard_owed_replies(ch_name, timeout_ms, &discarded);
  return ret < 0 ? ret : discarded;
}

extern "C" VEKAR_EXPORT vekar_service* vekar_register_service(const vekar_service_info* info) {
      static constexpr char kRoutine[] = "vekar_register_service";
  static constexpr registration_texts kTexts = {
      "vekar_register_service", "Vekar register service: control channel is not ready\n",
      "Vekar register service: invalid service info pointer\n",
      "Vekar register service: Control channel is for internal usage only\n"};
  const unsigned int pid = thread_id_for_log();
  if (!registration_info_ok(info != nullptr ? info->ch_name : nullptr, info == nullptr, kTexts)) return nullptr;
  auto* service = static_cast<vekar_service*>(calloc(1, sizeof(vekar_service)));
  if (service == nullptr) {
    LOGE_AS(kRoutine, "Vekar register service: malloc failure\n");
    LOGD_AS(kRoutine, "Vekar register failed\n");
    return nullptr;
  }
  service->ch = &service->context;
  // A server registers once: a busy driver is not retried.
  if (register_channel(service->ch, info->ch_name, info->notify_ssr_cb, false) != 0) {
    LOGD_AS(kRoutine, "Vekar register failed\n");
    secure_zero(service, sizeof(*service));  // handles are wiped before they are freed
    free(service);
    return nullptr;
  }
  track_handle(service);
  LOGD_AS(kRoutine, "Vekar register service: Channel name [%s], pid [0x%x] - done\n", service->ch->ch_name, pid);
  return service;
}

extern "C" VEKAR_EXPORT int vekar_unregister_service(vekar_service* service) {
  static constexpr char kRoutine[] = "vekar_unregister_service";
  LOGD_AS(kRoutine, "Vekar unregister server\n");
  // Nothing of the handle is read before no other call can be inside it.
  const close_start start = begin_close(service);
  if (start == close_start::busy) {
    LOGE_AS(kRoutine, "Vekar unregister server: a call is still inside the handle\n");
    return -EBUSY;
  }
  const bool tracked = start == close_start::closing;
  int ret = is_valid_vekar_server_handle(service) ? vekar_unregister(service->ch) : -EINVAL;
  if (ret != 0) {
    if (tracked) cancel_close(service);
    return ret;
  }
  if (tracked) end_close(service);
  secure_zero(service, sizeof(*service));
  free(service);
  return 0;
}

extern "C" VEKAR_EXPORT int vekar_server_get_next_request_size(vekar_service* service) {
  static constexpr char kRoutine[] = "vekar_server_get_next_request_size";
  handle_call call(service);
  if (refused_call(call, kRoutine) || !is_valid_vekar_server_handle(service)) return -EINVAL;
  vekar_channel* ch = service->ch;
  if (ch->state != VEKAR_CH_STATE_REGISTERED && ch->state != VEKAR_CH_STATE_RESP_SENT) {
    LOGE_AS(kRoutine, "Vekar server get next request size: Invalid channel state\n");
    return -EINVAL;
  }
  vekar_next_request_size_cmd cmd;
  memset(&cmd, 0, sizeof(cmd));
  copy_str(cmd.ch_name, sizeof(cmd.ch_name), ch->ch_name);
  LOGD_AS(kRoutine, "Vekar server get next request cmd: ch_name[%s], next_req_size[%d]\n", cmd.ch_name,
       static_cast<int>(service->next_req_size));
  int ret = vekar_ioctl(VEKAR_IOCTL_NEXT_REQUEST_SIZE, &cmd);
  if (ret != 0) return ret;
  service->next_req_size = cmd.next_req_size;
  ch->state = VEKAR_CH_STATE_REQ_SIZE_READ;
  LOGD_AS(kRoutine, "Vekar get next request size done: Channel name [%s], next_req_size [%d]\n", cmd.ch_name,
       static_cast<int>(service->next_req_size));
  return static_cast<int>(service->next_req_size);
}

extern "C" VEKAR_EXPORT int vekar_server_wait_for_request(vekar_service* service, void* req, uint32_t req_size) {
  static constexpr char kRoutine[] = "vekar_server_wait_for_request";
  handle_call call(service);
  if (refused_call(call, kRoutine) || !is_valid_vekar_server_handle(service)) return -EINVAL;
  if (req == nullptr) {
    LOGE_AS(kRoutine, "Vekar server wait for request: Invalid request buffer\n");
    return -EINVAL;
  }
  if (req_size > VEKAR_MAX_SERVER_REQ_BUF || service->next_req_size > req_size) {
    LOGE_AS(kRoutine, "Vekar server wait for request: Invalid buffer size, expected [%d] - actual [%d]\n",
         static_cast<int>(service->next_req_size), static_cast<int>(req_size));
    return -EINVAL;
  }
  vekar_channel* ch = service->ch;
  if (ch->state != VEKAR_CH_STATE_REQ_SIZE_READ) {
    LOGE_AS(kRoutine, "Vekar server wait for request: Invalid channel state\n");
    return -EINVAL;
  }
  int ret = vekar_get_message(ch->ch_name, req, req_size, 0);
  if (ret < 0) return ret;
  ch->state = VEKAR_CH_STATE_REQ_READ;
  LOGD_AS(kRoutine, "Vekar server wait for request: Channel name: [%s], actual request size:[%d]\n", ch->ch_name, ret);
  return ret;
}

extern "C" VEKAR_EXPORT int vekar_server_send_response(vekar_service* service, const void* resp, uint32_t resp_size) {
  handle_call call(service);
  if (refused_call(call, "vekar_server_send_response")) return -EINVAL;
  int ret = vekar_send_response_input_validation(service, resp, resp_size);
  if (ret != 0) return ret;
  ret = vekar_send_message(service->ch->ch_name, resp, resp_size, 0);
  if (ret < 0) return ret;
  service->ch->state = VEKAR_CH_STATE_RESP_SENT;
  return static_cast<int>(resp_size);
}
