// The shared system service client ("cryptoapp") and the frame its commands
// share.
//
// The shared client is counted: the first connect registers it, the last
// disconnect unregisters it. An SP restart releases it on the notification
// thread (service_client_notify_ssr_cb) while commands of other threads may
// still be reading the handle, since commands hold no lock: the handle is
// then released at the driver but not freed. It stays allocated for the life
// of the process (one small handle per SP restart), so a command in flight
// never touches freed memory, and its address is never reused by a later
// shared client, which keeps the bail-out test of the commands sound: a
// command given any client other than the current shared client bails out
// with -ERESTART without touching the handle.
//
// g_service_client, the use count and is_SSR_flag are exported and written by
// two threads (a connect or disconnect under g_service_client_lock, the
// restart callback without it); every access goes through the atomic helpers
// below.
#pragma once

#include <errno.h>
#include <stdint.h>


#include "common/atomic_word.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "transport/ssr_thread_state.h"
#include "vekar/vekar_services.h"
#include "vekar/vekar_transport.h"

namespace vekar {

// Serialises connecting and disconnecting; held across a whole connect
// (registration and the server wait included) or disconnect. Taken before
// the notification thread's stop lock, the exchange guards and g_ch_lock
// (the first lock of the library's order). The restart callback never takes
// it.
extern mutex g_service_client_lock ACQUIRED_BEFORE(ssr().stop_lock, g_exchange_guards, g_ch_lock);

inline vekar_client* shared_service_client() {
  return atomic_word<vekar_client*>(g_service_client).load();
}
inline uint32_t service_client_users() { return atomic_word<uint32_t>(g_active_service_client_counter).load(); }

// SP error code to library result (health check, system-parameter and
// system-data writes).
int sp_error_to_errno(int32_t sp_error);
// Status word of a system-data chunk to library result.
int sp_sysdata_status_to_errno(uint32_t status);

// One exchange of the common frame on the shared client: validation, send,
// receive, each with VEKAR_SP_CMD_TIMEOUT_MS. `reply` is zero-filled first.
// 0, or the failure after "[routine] client <cmd_name> send failed (%d).\n".
int service_exchange(const char* routine, const char* cmd_name, vekar_client* client, const void* request,
                     uint32_t request_size, void* reply, uint32_t reply_size);

// Whether `client` is the current shared client with at least one user; else
// logs "[routine] Bailout on SSR.\n".
bool service_client_usable(const char* routine, const vekar_client* client);
// Connect and disconnect around a command that was given no client.
int connect_for_command(const char* routine, vekar_client** client, bool log_connect_failure);
void disconnect_after_command(const char* routine, vekar_client* client);

// The connection steps of the common frame around one command: connects for
// the call when `client` is null, bails out on a stale client, runs `body`
// with the client to use, and disconnects again if it connected. The
// system-data write logs its own message for a failed connect
// (`log_connect_failure`).
template <typename Body>
int with_service_client(const char* routine, vekar_client* client, bool log_connect_failure, Body body) {
  const bool own = client == nullptr;
  if (own) {
    int ret = connect_for_command(routine, &client, log_connect_failure);
    if (ret < 0) return ret;
  }
  int ret = service_client_usable(routine, client) ? body(client) : -ERESTART;
  if (own) disconnect_after_command(routine, client);
  return ret;
}

}  // namespace vekar
