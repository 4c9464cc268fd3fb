// One command exchange with the SP's IAR service, and SET_BUF.
#define LOG_TAG "iarlib"

#include "iar/iar_protocol.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "common/channel_names.h"
#include "common/log.h"
#include "transport/driver.h"
#include "transport/link_state.h"
#include "transport/messaging.h"
#include "transport/modified_messages.h"
#include "vekar/vekar_dma.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_transport.h"

namespace vekar {
namespace {

constexpr int kServerPolls = 100;
constexpr useconds_t kServerPollUs = 10000;

// Polls the server-connected query, sleeping 10 ms after each call. A true
// answer to one of the first 99 calls ends the wait; the 100th call ends it
// as a time-out whatever it answers.
bool wait_for_iar_server(const vekar_client* client) {
  for (int poll = 1;; ++poll) {
    bool connected = vekar_client_is_server_connected(client);
    usleep(kServerPollUs);
    if (poll >= kServerPolls) return false;
    if (connected) return true;
  }
}

// Sends the request and receives the 4-byte response: 4, or the failing value.
int exchange(const vekar_client* client, const void* req, uint32_t req_size, uint32_t* resp,
             const vekar_dma_info_table* dma_table) {
  int ret = vekar_send_message_input_validation(client, req, req_size, resp, IAR_RESPONSE_SIZE);
  if (ret != 0) return ret;
  // Neither another exchange on "sp_nvm" in this process nor a late reply to
  // an earlier command (one that timed out) is taken for this reply.
  return channel_exchange(client->ch->ch_name, req, req_size, dma_table, resp, IAR_RESPONSE_SIZE,
                          IAR_CMD_TIMEOUT_MS, owed_replies::discard_first);
}

// A client whose unregistration the driver refused. It still holds the
// channel's name in the driver, so every later registration of "sp_nvm" in
// this process would be refused as busy until the name is let go: the next
// command releases it before it registers its own.
std::atomic<vekar_client*> g_unreleased_client{nullptr};

void release_client(vekar_client* client) {
  static constexpr char kRoutine[] = "iar_send_cmd";
  const int ret = vekar_unregister_client(client);
  if (ret == 0) return;
  LOGE_AS(kRoutine, "unregistering ch [%s] failed [%d], kept for the next command.\n", kSpNvmChName, ret);
  vekar_client* earlier = g_unreleased_client.exchange(client);
  // Only with two commands at once, which their callers never run.
  if (earlier != nullptr) vekar_unregister_client(earlier);
}

// Releases a client an earlier command could not: false while the driver
// still refuses, the name then being taken.
bool release_unreleased_client() {
  static constexpr char kRoutine[] = "iar_send_cmd";
  vekar_client* client = g_unreleased_client.exchange(nullptr);
  if (client == nullptr) return true;
  const int ret = vekar_unregister_client(client);
  if (ret == 0) return true;
  LOGE_AS(kRoutine, "unregistering ch [%s] failed [%d], kept for the next command.\n", kSpNvmChName, ret);
  g_unreleased_client.store(client);
  return false;
}

}  // namespace

int iar_send_cmd(const char* cmd_name, const void* req, uint32_t req_size, uint32_t* resp,
                 const vekar_dma_info_table* dma_table) {
  static constexpr char kRoutine[] = "iar_send_cmd";
  if (vekar_check_link_up_state(false) <= 0) {
    LOGE_AS(kRoutine, "LINK is DOWN.\n");
    LOGE_AS(kRoutine, "IAR CMD [%s] FAILED!", cmd_name);
    return -EFAULT;
  }
  if (!release_unreleased_client()) {
    LOGE_AS(kRoutine, "IAR CMD [%s] FAILED!", cmd_name);
    return -EFAULT;
  }
  const vekar_client_info info = {kSpNvmChName, nullptr};
  vekar_client* client = vekar_register_client(&info);
  if (client == nullptr) {
    LOGE_AS(kRoutine, "vekar_register_client failed.\n");
    LOGE_AS(kRoutine, "IAR CMD [%s] FAILED!", cmd_name);
    return -EFAULT;
  }
  if (!wait_for_iar_server(client)) {
    LOGE_AS(kRoutine, "Timeout for server connection.\n");
    release_client(client);
    LOGE_AS(kRoutine, "IAR CMD [%s] FAILED!", cmd_name);
    return -EFAULT;
  }
  if (dma_table != nullptr) {
    int ret = vekar_manage_dma_buffer_lock(kSpNvmChName, dma_table->info[0].fd, VEKAR_IOCTL_LOCK_DMA_BUF);
    if (ret < 0) {
      LOGE_AS(kRoutine, "vekar_lock_ion_buffer() err [%d].\n", ret);
      release_client(client);
      LOGE_AS(kRoutine, "IAR CMD [%s] FAILED!", cmd_name);
      return -EFAULT;
    }
    LOGE_AS(kRoutine, "Lock ION buffer for ch [%s] ok.\n", kSpNvmChName);
  }

  int ret = exchange(client, req, req_size, resp, dma_table);
  if (ret == static_cast<int>(IAR_RESPONSE_SIZE)) {
    // A buffer locked above stays locked: the SP keeps using it.
    release_client(client);
    return ret;
  }

  if (ret == -ETIMEDOUT) {
    LOGE_AS(kRoutine, "Command failure on Timeout\n");
  } else if (ret < 0) {
    LOGE_AS(kRoutine, "Command failure ret [0x%x].\n", static_cast<unsigned>(ret));
  } else {
    LOGE_AS(kRoutine, "Command failure , invalid ret response size [0x%x].\n", static_cast<unsigned>(ret));
  }
  if (dma_table != nullptr) {
    vekar_manage_dma_buffer_lock(kSpNvmChName, dma_table->info[0].fd, VEKAR_IOCTL_UNLOCK_DMA_BUF);
  }
  release_client(client);
  LOGE_AS(kRoutine, "IAR CMD [%s] FAILED!", cmd_name);
  return -EFAULT;
}

bool iar_log_kiv_status(const char* routine, uint32_t status) {
  if (status != IAR_STATUS_SUCCESS) {
    LOGE_AS(routine, "error from KIV [0x%x].\n", status);
    return false;
  }
  LOGI_AS(routine, "Get SUCCESS from KIV! [0x%x].\n", status);
  LOGD_AS(routine, "===== end ====");
  return true;
}

int iar_set_buffer_cmd(void* shared_buf, int32_t fd) {
  static constexpr char kRoutine[] = "iar_set_buffer_cmd";
  LOGD_AS(kRoutine, "===== start ====");
  iar_set_buf_req req = {};
  req.cmd_id = IAR_CMD_SET_BUF;
  req.buf_addr = reinterpret_cast<uintptr_t>(shared_buf);
  req.buf_size = IAR_SHARED_BUF_SIZE;
  vekar_dma_info_table table = {};
  table.info[0] = {fd, IAR_SET_BUF_ADDR_OFFSET};
  for (int i = 1; i < 4; ++i) table.info[i] = {-1, 0};
  uint32_t status = 0;
  int ret = iar_send_cmd("SET_BUF", &req, sizeof(req), &status, &table);
  if (ret != static_cast<int>(IAR_RESPONSE_SIZE)) return ret;
  // Any other status is the result, so a status of 0 counts as success.
  return iar_log_kiv_status(kRoutine, status) ? 0 : static_cast<int>(status);
}

}  // namespace vekar
