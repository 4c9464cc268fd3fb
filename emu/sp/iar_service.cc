// The SP's IAR service. Not served yet: every request is answered with a
// 4-byte status that is not success.
#include "sp/iar_service.h"

#include "sp/app_messages.h"

namespace emu {

std::optional<SpMessage> iar_service_request(State&, const SpMessage&) {
  return reply_with(4, as_word(kSpErrorUnsupported));
}

}  // namespace emu
