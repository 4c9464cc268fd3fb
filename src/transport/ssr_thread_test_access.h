// What the tests read and set of the restart-notification state, each under
// the lock that guards it. Not used by the library itself.
#pragma once

#include <pthread.h>

#include <array>

#include "transport/ssr_thread_state.h"

namespace vekar::ssr_test_access {

struct thread_flags {
  bool started;
  bool stop;
  bool completed;
  pthread_t id;
};

inline thread_flags thread_state() {
  ssr_state& s = ssr();
  lock_guard lock(s.g_ssr_thread_lock);
  return {s.ssr_thread_started(), s.ssr_thread_stop(), s.ssr_thread_completed(), s.ssr_thread_id};
}

inline bool thread_started() { return thread_state().started; }

// Asks for a stop while no thread runs, so that an interrupted link-state
// wait is not retried.
inline void request_stop() {
  ssr_state& s = ssr();
  lock_guard lock(s.g_ssr_thread_lock);
  const ssr_phase from = s.phase();
  if (!ssr_phase_stop_asked(from)) s.transition(from, ssr_phase::ended_stop_asked);
}

inline int callback_count() {
  ssr_state& s = ssr();
  lock_guard lock(g_ch_lock);
  return s.ssr_cb_num;
}

inline std::array<vekar_ssr_cb, VEKAR_MAX_SSR_CBS> callbacks() {
  ssr_state& s = ssr();
  lock_guard lock(g_ch_lock);
  std::array<vekar_ssr_cb, VEKAR_MAX_SSR_CBS> out{};
  for (int i = 0; i < VEKAR_MAX_SSR_CBS; ++i) out[i] = s.g_ssr_cbs[i];
  return out;
}

}  // namespace vekar::ssr_test_access
