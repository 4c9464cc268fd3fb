// The app on "sp_nvm": the SP's IAR service (sp/iar_service.cc).
#include "sp/apps.h"
#include "sp/iar_service.h"

namespace emu {

std::optional<SpMessage> sp_nvm_app(State& s, const SpMessage& request) { return iar_service_request(s, request); }

}  // namespace emu
