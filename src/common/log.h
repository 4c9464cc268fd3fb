// The product's logging macros. Every message goes to log buffer 3 with the
// "[%s] " prefix filled with the reporting routine's name. The name is always
// given explicitly (a routine's messages are fixed texts: a function renamed
// or split must not change them), usually as the routine's own constant:
//   static constexpr char kRoutine[] = "vekar_ch_register";
//   LOGE_AS(kRoutine, "name too long.\n");
// Each source file defines LOG_TAG before including this header; a file whose
// routines report under a second tag too uses the forms that take the tag for
// those messages.
#pragma once

#include <android/log.h>

#ifndef LOG_TAG
#error "define LOG_TAG before including common/log.h"
#endif

#define VEKAR_LOG_BUF 3

// Log under a given tag as a named routine.
#define VLOG_TAG_AS(prio, tag, routine, fmt, ...) \
  __android_log_buf_print(VEKAR_LOG_BUF, (prio), (tag), "[%s] " fmt, (routine) __VA_OPT__(,) __VA_ARGS__)

// Log under the file's tag as a named routine (for messages that carry an
// inner step's name).
#define VLOG_AS(prio, routine, fmt, ...) VLOG_TAG_AS(prio, LOG_TAG, routine, fmt __VA_OPT__(,) __VA_ARGS__)

#define LOGD_AS(routine, fmt, ...) VLOG_AS(ANDROID_LOG_DEBUG, routine, fmt __VA_OPT__(,) __VA_ARGS__)

// Whether debug messages under the file's tag are logged now: the log's own
// check (the one each log call makes first), asked once for a run of
// progress messages, such as a client exchange's, by the routine that starts
// the run. It passes the answer down, and each message of the run is then a
// LOGD_IF, whose call (arguments and all) is skipped when the answer is no.
#define LOG_DEBUG_ON() (__android_log_is_loggable(ANDROID_LOG_DEBUG, LOG_TAG, ANDROID_LOG_VERBOSE) != 0)
#define LOGD_IF(on, routine, fmt, ...)                                 \
  do {                                                                 \
    if (on) LOGD_AS(routine, fmt __VA_OPT__(,) __VA_ARGS__);           \
  } while (0)
#define LOGI_AS(routine, fmt, ...) VLOG_AS(ANDROID_LOG_INFO, routine, fmt __VA_OPT__(,) __VA_ARGS__)
#define LOGE_AS(routine, fmt, ...) VLOG_AS(ANDROID_LOG_ERROR, routine, fmt __VA_OPT__(,) __VA_ARGS__)

// Log under a given tag as a named routine.
#define LOGD_TAG_AS(tag, routine, fmt, ...) \
  VLOG_TAG_AS(ANDROID_LOG_DEBUG, tag, routine, fmt __VA_OPT__(,) __VA_ARGS__)
#define LOGE_TAG_AS(tag, routine, fmt, ...) \
  VLOG_TAG_AS(ANDROID_LOG_ERROR, tag, routine, fmt __VA_OPT__(,) __VA_ARGS__)
