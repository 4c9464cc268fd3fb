// The utility device as the library uses it; its records, command codes and
// event status values are the drivers' interface header's
// (vekar/vekar_driver.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vekar/vekar_driver.h"

namespace vekar {

using ::vekar_event_signal_cmd;
using ::vekar_event_wait_cmd;
using ::vekar_ssr_state_cmd;

inline constexpr const char kUtilsDevicePath[] = "/dev/tevo_utils";

namespace utils {

// Issues one utility-device command, waiting up to about 10 s for the node;
// opens and closes the device around it. The driver's result or a negated
// errno value.
int do_ioctl(uint32_t cmd, void* arg);

}  // namespace utils
}  // namespace vekar
