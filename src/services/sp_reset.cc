// SP reset: asks the SP kernel to reset the SP and waits until the restart
// notification has been seen.
#define LOG_TAG "vekarlib"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/channel_names.h"
#include "common/heap_block.h"
#include "common/log.h"
#include "services/server_wait.h"
#include "transport/channels.h"
#include "transport/messaging.h"
#include "transport/owed_replies.h"
#include "transport/ssr_notify.h"
#include "vekar/vekar_services.h"
#include "vekar/vekar_transport.h"

namespace {

constexpr uint32_t kResetMsgSize = 4;
constexpr uint32_t kResetExchangeTimeoutMs = 1000;
constexpr int kSsrPollMs = 10;
constexpr int kSsrWaitMs = 30000;

bool ssr_detected() { return __atomic_load_n(&is_ssr_detected, __ATOMIC_SEQ_CST) != 0; }

// Waits up to about 1 s for the SP kernel to connect: 0 with the time waited,
// or -EFAULT.
int wait_for_sp_kernel(vekar_client* client, int* elapsed_ms) {
  static constexpr char kRoutine[] = "vekar_reset_sp_subsystem";
  LOGD_AS(kRoutine, "Wait for server connection.\n");
  const vekar::server_wait_result r = vekar::wait_for_server(client, kRoutine, nullptr);
  *elapsed_ms = r.waited_ms;
  switch (r.outcome) {
    case vekar::server_wait_outcome::connected:
      return 0;
    case vekar::server_wait_outcome::handle_invalid:
      return -EFAULT;
    case vekar::server_wait_outcome::timed_out:
      break;
  }
  LOGE_AS(kRoutine, "Timeout for server connection [%s].\n", vekar::kSpKernelChName);
  return -EFAULT;
}

// Sends the reset request and takes its reply; neither result is examined.
void send_reset_request(vekar_client* client, const vekar::heap_block& request, vekar::heap_block& reply) {
  if (vekar::vekar_send_message_input_validation(client, request.get(), kResetMsgSize, reply.get(),
                                                 kResetMsgSize) != 0) {
    return;
  }
  // A late reply on "sp_kernel" (of a load that timed out) is discarded first.
  vekar::channel_exchange(client->ch->ch_name, request.get(), kResetMsgSize, nullptr, reply.get(), kResetMsgSize,
                          kResetExchangeTimeoutMs, vekar::owed_replies::discard_first);
}

// Polls is_ssr_detected every 10 ms for up to 30 s.
int wait_for_ssr() {
  LOGD_AS("vekar_reset_sp_subsystem", "Wait for SSR detection...\n");
  for (int waited_ms = 0;; waited_ms += kSsrPollMs) {
    if (ssr_detected()) {
      LOGD_AS("vekar_reset_sp_subsystem", "SSR detected in [%d] msec.\n", waited_ms);
      return 0;
    }
    if (waited_ms >= kSsrWaitMs) break;
    usleep(kSsrPollMs * 1000);
  }
  LOGE_AS("vekar_reset_sp_subsystem", "Timeout for SSR detection.\n");
  return -EFAULT;
}

}  // namespace

extern "C" VEKAR_EXPORT int vekar_reset_sp_subsystem(void) {
  static constexpr char kRoutine[] = "vekar_reset_sp_subsystem";
  vekar::heap_block request = vekar::heap_block::zeroed(kResetMsgSize);
  if (!request.ok()) {
    LOGE_AS(kRoutine, "malloc failure.\n");
    return -ENOMEM;
  }
  vekar::heap_block reply = vekar::heap_block::zeroed(kResetMsgSize);
  if (!reply.ok()) {
    LOGE_AS(kRoutine, "malloc failure.\n");
    return -EFAULT;
  }
  vekar_client_info info{vekar::kSpKernelChName, vekar::vekar_notify_ssr_cb};
  vekar_client* client = vekar_register_client(&info);
  if (client == nullptr) {
    LOGE_AS(kRoutine, "vekar_register_client failed.\n");
    return -EFAULT;
  }
  int elapsed_ms = 0;
  int ret = wait_for_sp_kernel(client, &elapsed_ms);
  if (ret == 0) {
    LOGD_AS(kRoutine, "Server connected in [%d] msec.\n", elapsed_ms);
    __atomic_store_n(&is_ssr_detected, 0, __ATOMIC_SEQ_CST);
    const uint32_t cmd = VEKAR_CMD_RESET_SP;
    memcpy(request.get(), &cmd, sizeof(cmd));
    send_reset_request(client, request, reply);
    ret = wait_for_ssr();
    // The restart dropped every reply still on its way to this process.
    if (ret == 0) vekar::forget_all_owed_replies();
  }
  vekar_unregister_client(client);
  return ret;
}
