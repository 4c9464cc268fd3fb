// Shared set-up of the fuzz targets: the system log neither prints nor keeps
// entries while fuzzing.
#pragma once

#include <stdlib.h>

#include "vekar_platform/log_capture.h"

inline void quiet_log() {
  setenv("ANDROID_LOG_TAGS", "*:s", 1);
  vekar_platform::log_set_capture(false);
}
