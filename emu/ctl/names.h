// Names a ctl user reads and types: driver command codes, devices and errno
// values.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include "emu/control.h"

namespace emu::ctl {

// The name of a command code the drivers serve ("send-message"), or nullptr.
const char* code_name(uint32_t code);
// A code by its name or as a number (0x402853ED).
std::optional<uint32_t> parse_code(const std::string& word);
// Every code name, comma-separated, for the help.
std::string code_names();

const char* device_name(Device device);

// "EIO" for 5; nullptr for a value without a name.
const char* errno_name(int err);
// A positive errno by its name (EIO) or as a number (5).
std::optional<int> parse_errno(const std::string& word);

// A whole word as an unsigned number (decimal, or hex after 0x), within
// [0, max].
std::optional<uint64_t> parse_number(const std::string& word, uint64_t max);

}  // namespace emu::ctl
