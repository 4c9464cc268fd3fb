// Whether IAR is activated on this side, for the subcommands whose result
// means nothing else when it is not (the boot check, the update check).
#pragma once

#include <string>

namespace vekarctl {

// False when this side's IAR state file is missing or holds a state other
// than activated; `why` then says so ("IAR was never activated on this side
// (vekarctl iar activate)"). True also when the state cannot be read: the
// result is then left to speak for itself.
bool iar_activated_here(std::string* why);

// A failure of `routine` that, with IAR not activated on this side, means
// only that: reported with that meaning when so (and returns kFailed), else
// as fail() reports it.
int fail_unless_activated(const std::string& what, const char* routine, int err, const std::string& needs);

}  // namespace vekarctl
