// State of the restart-notification thread, guarded by g_ssr_thread_lock.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>

namespace vekar {

extern std::mutex g_ssr_thread_lock;
// Signalled whenever the thread starts or ends. Never destroyed: a thread
// that is still ending when the process exits signals it.
extern std::condition_variable& g_ssr_thread_cond;
extern bool ssr_thread_started;    // a thread has been started and has not ended
extern bool ssr_thread_stop;       // the thread has been asked to stop
extern pthread_t ssr_thread_id;    // 0 when none
extern bool ssr_thread_completed;  // set when a thread ends

// Reads ssr_thread_stop under g_ssr_thread_lock.
bool ssr_thread_stop_requested();

}  // namespace vekar
