// Helpers of the checks: the driver's own answers to single commands (through
// vekar_ioctl), registered clients that are released when they go, and the
// texts of errno values.
#pragma once

#include <stdint.h>

#include <string>

#include "vekar.h"

namespace vekar_check {

// "EBUSY" for -16 or 16; the number for one without a name here.
std::string errno_name(int err);

// The driver's answer (0 or more, or -errno) to register, unregister and the
// server-connected query of a channel name.
int driver_register(const std::string& name);
int driver_unregister(const std::string& name);
int driver_is_server_connected(const std::string& name);

// The link state without waiting: 0 with *state set, or -errno.
int driver_link_state(int* state);

// Send-message and get-message of `size` payload bytes on a channel.
int driver_send(const std::string& name, const void* payload, uint32_t size, uint32_t timeout_ms);
int driver_get(const std::string& name, void* buf, uint32_t size, uint32_t timeout_ms);

// A name for the checks' own channels, unique to this process.
std::string test_channel_name(const char* what);

// A client registered through the library, released when it goes.
class Client {
 public:
  explicit Client(const std::string& name, vekar_ssr_cb callback = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  vekar_client* get() const { return client_; }
  bool ok() const { return client_ != nullptr; }
  // Waits up to 1000 ms (ten asks, 100 ms apart) for the channel's SP side.
  bool wait_for_server() const;
  // An exchange: the response size or -errno.
  int exchange(const void* req, uint32_t req_size, void* resp, uint32_t resp_size, uint32_t timeout_ms) const;
  // Unregisters now: the library's result.
  int release();

 private:
  vekar_client* client_ = nullptr;
};

// "no client could be registered on NAME" / "no SP app serves NAME ..." for
// a Client that failed one of the steps above.
std::string no_client(const std::string& name);
std::string no_server(const std::string& name);

}  // namespace vekar_check
