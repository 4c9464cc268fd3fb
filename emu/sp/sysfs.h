// The sysfs files of the utility platform device, as the SP publishes them.
#pragma once

#include <string>

#include "sp/sp_state.h"

namespace emu {

// Writes (or removes) the "firmware_name" file from the state. Mu held.
void publish_firmware_name(State& s) REQUIRES(s.mu);

// The boot step: the firmware publishes its files afresh. Mu held.
void publish_sysfs_files(State& s) REQUIRES(s.mu);

// Writes a file of the sysfs directory; returns 0 or -errno.
int write_sysfs_file(const char* name, const std::string& contents);

}  // namespace emu
