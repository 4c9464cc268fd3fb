#include "transport/ssr_thread_state.h"

#include <vekar_base/never_destroyed.h>

namespace vekar {

std::mutex g_ssr_thread_lock;
namespace {
never_destroyed<std::condition_variable> g_ssr_thread_cond_storage;
}  // namespace
std::condition_variable& g_ssr_thread_cond = g_ssr_thread_cond_storage.get();
bool ssr_thread_started = false;
bool ssr_thread_stop = false;
pthread_t ssr_thread_id = 0;
bool ssr_thread_completed = false;

bool ssr_thread_stop_requested() {
  std::lock_guard<std::mutex> lock(g_ssr_thread_lock);
  return ssr_thread_stop;
}

}  // namespace vekar
