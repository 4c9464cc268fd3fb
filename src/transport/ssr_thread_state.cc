#include "transport/ssr_thread_state.h"

namespace vekar {

pthread_mutex_t g_ssr_thread_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_ssr_thread_cond = PTHREAD_COND_INITIALIZER;
bool ssr_thread_started = false;
bool ssr_thread_stop = false;
pthread_t ssr_thread_id = 0;
bool ssr_thread_completed = false;

bool ssr_thread_stop_requested() {
  pthread_mutex_lock(&g_ssr_thread_lock);
  bool stop = ssr_thread_stop;
  pthread_mutex_unlock(&g_ssr_thread_lock);
  return stop;
}

}  // namespace vekar
