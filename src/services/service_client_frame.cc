// The frame the system service commands share: the connection around a
// command given no client, the bail-out on a stale client, and one exchange.
#define LOG_TAG "vekarlib"

#include <string.h>

#include "common/log.h"
#include "services/service_client.h"
#include "transport/messaging.h"

namespace vekar {

bool service_client_usable(const char* routine, const vekar_client* client) {
  // Only pointers are compared: a stale handle may be one a restart released.
  if (client == shared_service_client() && service_client_users() != 0) return true;
  LOGE_AS(routine, "Bailout on SSR.\n");
  return false;
}

int connect_for_command(const char* routine, vekar_client** client, bool log_connect_failure) {
  int ret = vekar_connect_service_client(client);
  if (ret < 0 && log_connect_failure) LOGE_AS(routine, "Cannot connect to client, err=%d\n", ret);
  return ret;
}

void disconnect_after_command(const char* routine, vekar_client* client) {
  if (vekar_disconnect_service_client(client) != 0) LOGD_AS(routine, "Filed to disconnect service client.\n");
}

int service_exchange(const char* routine, const char* cmd_name, vekar_client* client, const void* request,
                     uint32_t request_size, void* reply, uint32_t reply_size) {
  memset(reply, 0, reply_size);
  int ret = vekar_send_message_input_validation(client, request, request_size, reply, reply_size);
  if (ret == 0) {
    // Each caller gets its own reply: not another thread's, nor the late
    // reply of an exchange that timed out or was interrupted before.
    ret = channel_exchange(client->ch->ch_name, request, request_size, nullptr, reply, reply_size,
                           VEKAR_SP_CMD_TIMEOUT_MS, owed_replies::discard_first);
  }
  if (ret >= 0) return 0;
  LOGE_AS(routine, "client %s send failed (%d).\n", cmd_name, ret);
  return ret;
}

}  // namespace vekar
