// The echo app: answers every request with its own bytes (a plain reply).
#include "sp/apps.h"

namespace emu {

std::optional<SpMessage> echo_app(State&, const SpMessage& request) {
  SpMessage reply;
  reply.payload = request.payload;
  return reply;
}

}  // namespace emu
