// The host's watch over the connections whose command runs now: bytes that
// arrive meanwhile (the client's Cancel) or the peer hanging up interrupt the
// command, as the caller's signal or death would.
#pragma once

#include <stdint.h>

#include <atomic>

namespace emu::host {

class CancelWatch {
 public:
  // Watches `sock` until unwatch: readable or hung up, `flag` is set and
  // every driver wait is woken. The watch's token, or 0 when it failed.
  static uint64_t watch(int sock, std::atomic<bool>* flag);
  static void unwatch(int sock, uint64_t token);
};

}  // namespace emu::host
