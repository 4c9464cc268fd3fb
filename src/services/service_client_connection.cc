// The shared system service client: connect and disconnect with the use
// count, and the restart callback that releases the client (see
// services/service_client.h for why a released handle is never freed).
#define LOG_TAG "vekarlib"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include "common/channel_names.h"
#include "common/log.h"
#include "common/secure_zero.h"
#include "services/server_wait.h"
#include "services/service_client.h"
#include "transport/channels.h"
#include "transport/handle_calls.h"
#include "transport/link_state.h"
#include "transport/owed_replies.h"

extern "C" {
VEKAR_EXPORT vekar_client* g_service_client = nullptr;
VEKAR_EXPORT uint32_t g_active_service_client_counter = 0;
VEKAR_EXPORT uint8_t is_SSR_flag = 0;
}

namespace vekar {

mutex g_service_client_lock;

namespace {

atomic_word<vekar_client*> shared() { return atomic_word<vekar_client*>(g_service_client); }
atomic_word<uint32_t> users() { return atomic_word<uint32_t>(g_active_service_client_counter); }
atomic_word<uint8_t> ssr_flag() { return atomic_word<uint8_t>(is_SSR_flag); }

// The registered shared client that nobody has released yet. Whoever takes it
// out releases it, exactly once: the last disconnect and a connect that timed
// out unregister and free it (nobody else holds it then); the restart
// callback, and a connect or disconnect that finds a client whose count a
// restart reset, only retire it. This keeps a disconnect and a restart that
// race from unregistering the handle twice or freeing it under a reader.
std::atomic<vekar_client*> g_unreleased{nullptr};

// Retired handles: released at the driver and not freed while the library
// is loaded (see services/service_client.h). The list is never destroyed by
// a static destructor, so they stay reachable to the end of the process; when
// the library is unloaded (or the process ends) free_retired_handles frees
// them, so an unloaded library leaves nothing behind.
// A leaf, taken under g_service_client_lock.
mutex g_retired_lock ACQUIRED_AFTER(g_service_client_lock, g_ch_lock);
std::vector<vekar_client*>* g_retired GUARDED_BY(g_retired_lock) = new std::vector<vekar_client*>;

// Releases the handle at the driver and takes it out of the tables without
// wiping or freeing it: other threads' commands may be reading it.
void retire(vekar_client* client) {
  release_client_keep_handle(client);
  untrack_handle(client);  // never freed while the library is loaded
  lock_guard lock(g_retired_lock);
  if (g_retired != nullptr) g_retired->push_back(client);
}

__attribute__((destructor)) void free_retired_handles() {
  std::vector<vekar_client*>* retired;
  {
    lock_guard lock(g_retired_lock);
    retired = std::exchange(g_retired, nullptr);
  }
  if (retired == nullptr) return;
  for (vekar_client* client : *retired) {
    secure_zero(client, sizeof(*client));
    free(client);
  }
  delete retired;
}

// Retires the registered shared client if nobody has released it yet.
void retire_unreleased() {
  if (vekar_client* client = g_unreleased.exchange(nullptr); client != nullptr) retire(client);
}

// Unregisters and frees a shared client nobody else holds; 0 when a restart
// has released it meanwhile. A client the driver would not release stays
// registered and is left for the next connect to retire.
int unregister_shared(vekar_client* client) {
  vekar_client* expected = client;
  if (!g_unreleased.compare_exchange_strong(expected, nullptr)) return 0;
  int ret = vekar_unregister_client(client);
  if (ret != 0) g_unreleased.store(client);
  return ret;
}

// Registers the shared client and waits for the SP side. Lock held.
int vekar_connect_cryptoapp_service_client_with_timeout(vekar_client** client) REQUIRES(g_service_client_lock) {
  static constexpr char kRoutine[] = "vekar_connect_cryptoapp_service_client_with_timeout";
  shared().store(nullptr);
  // A restart that reset the count before its callback got to the client
  // leaves it registered: release it, or the new registration stays busy.
  retire_unreleased();
  vekar_client_info info{kCryptoAppChName, service_client_notify_ssr_cb};
  vekar_client* handle = vekar_register_client(&info);
  if (handle == nullptr) {
    LOGE_AS(kRoutine, "vekar register failed.\n");
    return -ENODEV;
  }
  g_unreleased.store(handle);
  shared().store(handle);
  switch (wait_for_server(handle, kRoutine, kCryptoAppChName).outcome) {
    case server_wait_outcome::connected:
      *client = handle;
      users().fetch_add(1);
      return 0;
    case server_wait_outcome::handle_invalid:
      return -ENODEV;
    case server_wait_outcome::timed_out:
      break;
  }
  unregister_shared(handle);
  shared().store(nullptr);
  LOGE_AS(kRoutine, "Timeout wait for ch CONNECT.\n");
  return -ETIMEDOUT;
}

}  // namespace

}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int vekar_connect_service_client(vekar_client** client) {
  constexpr const char* routine = "vekar_connect_cryptoapp_service_client_with_timeout";
  if (client == nullptr || *client != nullptr) {
    LOGE_AS(routine, "Bad client parameter.\n");
    return -EINVAL;
  }
  if (vekar_check_link_up_state(false) < 1) {
    LOGE_AS(routine, "LINK is DOWN.\n");
    return -ENODEV;
  }
  lock_guard lock(g_service_client_lock);
  if (ssr_flag().load() != 0 && users().load() != 0) users().store(0);
  ssr_flag().store(0);
  if (users().load() != 0) {
    *client = shared().load();
    users().fetch_add(1);
    return 0;
  }
  return vekar_connect_cryptoapp_service_client_with_timeout(client);
}

extern "C" VEKAR_EXPORT int vekar_disconnect_service_client(vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_disconnect_service_client";
  if (client == nullptr) {
    LOGE_AS(kRoutine, "client param is NULL.\n");
    return -EINVAL;
  }
  lock_guard lock(g_service_client_lock);
  vekar_client* current = shared().load();
  if (client != current) {
    LOGE_AS(kRoutine, "client parameter [%p] different than expected [%p].\n", static_cast<void*>(client),
         static_cast<void*>(current));
    return -EINVAL;
  }
  const uint32_t count = users().load();
  if (count > 1) {
    users().store(count - 1);
    return 0;
  }
  if (count == 0) {
    // A restart released the client (or is about to): it must not be
    // unregistered a second time nor freed. Forget it; the hold is given back.
    vekar_client* expected = client;
    if (g_unreleased.compare_exchange_strong(expected, nullptr)) retire(client);
    shared().store(nullptr);
    LOGD_AS(kRoutine, "service client already released by SSR.\n");
    return 0;
  }
  users().store(0);
  int ret = unregister_shared(client);
  shared().store(nullptr);
  return ret;
}

extern "C" VEKAR_EXPORT void service_client_notify_ssr_cb(void) {
  static constexpr char kRoutine[] = "service_client_notify_ssr_cb";
  LOGD_AS(kRoutine, "Service Client SSR callback notified.\n");
  ssr_flag().store(1);
  // g_service_client keeps its value as the identity of the released client.
  retire_unreleased();
  users().store(0);
  // The SP went down: no reply still on its way to this process will come.
  forget_all_owed_replies();
}
