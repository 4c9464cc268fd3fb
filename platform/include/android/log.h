/* Host build of the Android system log interface used by libvekar. */
#ifndef VEKAR_PLATFORM_ANDROID_LOG_H
#define VEKAR_PLATFORM_ANDROID_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the priorities, buffer ids and print call of the system log; priorities rise with
   severity, so a filter can compare them as numbers. */
typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT,
  ANDROID_LOG_VERBOSE,
  ANDROID_LOG_DEBUG,
  ANDROID_LOG_INFO,
  ANDROID_LOG_WARN,
  ANDROID_LOG_ERROR,
  ANDROID_LOG_FATAL,
  ANDROID_LOG_SILENT,
} android_LogPriority;

typedef enum log_id {
  LOG_ID_MAIN = 0,
  LOG_ID_RADIO = 1,
  LOG_ID_EVENTS = 2,
  LOG_ID_SYSTEM = 3,
  LOG_ID_CRASH = 4,
} log_id_t;

int __android_log_buf_print(int bufID, int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Non-zero when an entry of `prio` under `tag` would be logged now; without a
 * setting for the tag, `default_prio` is the lowest priority logged. */
int __android_log_is_loggable(int prio, const char* tag, int default_prio);

#ifdef __cplusplus
}
#endif

#endif
