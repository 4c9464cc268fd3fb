// The wait for a client channel's server: ten rounds of the server-connected
// query, 100 ms apart.
#pragma once

#include "vekar/vekar_transport.h"

namespace vekar {

enum class server_wait_outcome {
  connected,       // the server is connected
  handle_invalid,  // the handle stopped being valid (its message logged by the check)
  timed_out,       // not connected after the last round (the caller logs the time-out)
};

struct server_wait_result {
  server_wait_outcome outcome;
  int waited_ms;  // the rounds slept before the answer, in ms
};

// Asks up to ten times whether the client's server is connected, sleeping
// 100 ms after each "no"; before each sleep it logs (error, as `routine`)
// "Retry wait for server connection [NAME].\n", or without " [NAME]" when
// `retry_name` is null.
server_wait_result wait_for_server(const vekar_client* client, const char* routine, const char* retry_name);

}  // namespace vekar
