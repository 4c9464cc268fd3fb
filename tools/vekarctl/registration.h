// Channel names as vekarctl takes them, and the registration of its clients,
// which says what a long wait and a refusal mean.
#pragma once

#include <string>

#include "vekar.h"

namespace vekarctl {

// A channel name of 1 to 31 characters; else a usage error and false.
bool channel_arg(const std::string& text);

// Registers a client on `ch_name`. The library retries a name that another
// process holds for about 60 s: past a second the wait says so (on a
// terminal as the progress line, else once on stderr). Null when it failed,
// after the failure was reported for `what`.
vekar_client* register_client(const std::string& what, const std::string& ch_name, vekar_ssr_cb on_restart);

}  // namespace vekarctl
