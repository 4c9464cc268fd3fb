// The SP's system service on "cryptoapp".
#include "sp/app_messages.h"
#include "sp/apps.h"

namespace emu {

std::optional<SpMessage> cryptoapp_app(State&, const SpMessage&) {
  return reply_with(4, as_word(kSpErrorUnsupported));
}

}  // namespace emu
