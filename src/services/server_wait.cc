// Polls a client until its server is connected, its handle turns invalid or about one second has
// passed, and returns the outcome with the time slept so far.
#define LOG_TAG "vekarlib"

#include "services/server_wait.h"

#include <unistd.h>

#include "common/log.h"
#include "transport/channels.h"

namespace vekar {
namespace {

constexpr int kServerWaitRounds = 10;
constexpr int kServerWaitStepMs = 100;

}  // namespace

server_wait_result wait_for_server(const vekar_client* client, const char* routine, const char* retry_name) {
  for (int round = 0; round < kServerWaitRounds; ++round) {
    const int waited_ms = round * kServerWaitStepMs;
    // Connection is tested first, so it wins over an invalid handle; waited_ms is 0 when the first
    // round already decides.
    if (vekar_client_is_server_connected(client)) return {server_wait_outcome::connected, waited_ms};
    if (!vekar_is_client_handle_valid(client)) return {server_wait_outcome::handle_invalid, waited_ms};
    if (retry_name != nullptr) {
      LOGE_AS(routine, "Retry wait for server connection [%s].\n", retry_name);
    } else {
      LOGE_AS(routine, "Retry wait for server connection.\n");
    }
    usleep(kServerWaitStepMs * 1000);
  }
  return {server_wait_outcome::timed_out, kServerWaitRounds * kServerWaitStepMs};
}

}  // namespace vekar
