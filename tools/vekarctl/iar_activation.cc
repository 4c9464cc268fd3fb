#include "iar_activation.h"

#include <errno.h>

#include "report.h"
#include "vekar.h"

namespace vekarctl {

bool iar_activated_here(std::string* why) {
  int32_t state = IAR_STATE_DISABLED;
  const int rc = iar_db_get_iar_state(&state);
  if (rc == -ENOENT) {
    *why = "IAR was never activated on this side (vekarctl iar activate)";
    return false;
  }
  if (rc != 0 || state == IAR_STATE_ACTIVATED) return true;
  *why = "IAR is not activated on this side (its state is " + std::to_string(state) + "; vekarctl iar state)";
  return false;
}

int fail_unless_activated(const std::string& what, const char* routine, int err, const std::string& needs) {
  std::string why;
  if (iar_activated_here(&why)) return fail(what, routine, err);
  return fail_meaning(what, routine, err, why + ": " + needs);
}

}  // namespace vekarctl
