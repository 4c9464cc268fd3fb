// The utility device's command codes and records.
#pragma once

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

namespace vekar {

struct vekar_event_wait_cmd {
  uint32_t event_id;
  uint32_t timeout;
  uint32_t status;
};
static_assert(sizeof(vekar_event_wait_cmd) == 12);
static_assert(offsetof(vekar_event_wait_cmd, timeout) == 4);
static_assert(offsetof(vekar_event_wait_cmd, status) == 8);

struct vekar_event_signal_cmd {
  uint32_t event_id;
  uint32_t status;
};
static_assert(sizeof(vekar_event_signal_cmd) == 8);
static_assert(offsetof(vekar_event_signal_cmd, status) == 4);

struct vekar_ssr_state_cmd {
  uint32_t disable_ssr;
};
static_assert(sizeof(vekar_ssr_state_cmd) == 4);

inline constexpr uint32_t VEKAR_UTILS_WAIT_FOR_EVENT = _IOWR('S', 0x02, vekar_event_wait_cmd);
inline constexpr uint32_t VEKAR_UTILS_SIGNAL_EVENT = _IOWR('S', 0x03, vekar_event_signal_cmd);
inline constexpr uint32_t VEKAR_UTILS_IS_EVENT_SIGNALED = _IOWR('S', 0x04, vekar_event_signal_cmd);
inline constexpr uint32_t VEKAR_UTILS_SET_SSR_STATE = _IOWR('S', 0x05, vekar_ssr_state_cmd);
static_assert(VEKAR_UTILS_WAIT_FOR_EVENT == 0xC00C5302u);
static_assert(VEKAR_UTILS_SIGNAL_EVENT == 0xC0085303u);
static_assert(VEKAR_UTILS_IS_EVENT_SIGNALED == 0xC0085304u);
static_assert(VEKAR_UTILS_SET_SSR_STATE == 0xC0045305u);

inline constexpr uint32_t EVENT_STATUS_SIGNALED = 0xAAAA;
inline constexpr uint32_t EVENT_STATUS_TIMEOUT = 0xEEE1;
inline constexpr uint32_t EVENT_STATUS_ABORTED = 0xEEE2;
inline constexpr uint32_t EVENT_STATUS_NOT_SIGNALED = 0xFFFF;

inline constexpr const char kUtilsDevicePath[] = "/dev/tevo_utils";

namespace utils {

// Issues one utility-device command, waiting up to about 10 s for the node;
// opens and closes the device around it. The driver's result or a negated
// errno value.
int do_ioctl(uint32_t cmd, void* arg);

}  // namespace utils
}  // namespace vekar
