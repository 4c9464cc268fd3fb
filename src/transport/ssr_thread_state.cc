/*
 * Builds the shared restart-notification state on first use and reads its stop flag under its
 * lock.
 */
#include "transport/ssr_thread_state.h"

#include <vekar_base/never_destroyed.h>

namespace vekar {

ssr_state& ssr() {
  static never_destroyed<ssr_state> state;
  return state.get();
}

bool ssr_thread_stop_requested() {
  ssr_state& s = ssr();
  lock_guard lock(s.g_ssr_thread_lock);
  return s.ssr_thread_stop;
}

}  // namespace vekar
