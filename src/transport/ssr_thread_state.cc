#define LOG_TAG "vekarlib"

#include "transport/ssr_thread_state.h"

#include <stdlib.h>

#include <vekar_base/never_destroyed.h>

#include "common/log.h"

namespace vekar {

const char* ssr_phase_name(ssr_phase phase) {
  switch (phase) {
    case ssr_phase::idle: return "idle";
    case ssr_phase::starting: return "starting";
    case ssr_phase::watching: return "watching";
    case ssr_phase::stopping: return "stopping";
    case ssr_phase::stop_unjoined: return "stop_unjoined";
    case ssr_phase::notifying: return "notifying";
    case ssr_phase::notifying_rearm: return "notifying_rearm";
    case ssr_phase::notifying_then_end: return "notifying_then_end";
    case ssr_phase::stopped: return "stopped";
    case ssr_phase::ended: return "ended";
    case ssr_phase::ended_stop_asked: return "ended_stop_asked";
  }
  return "unknown";
}

void ssr_state::transition(ssr_phase from, ssr_phase to) {
  static constexpr char kRoutine[] = "ssr_thread_transition";
  if (phase_ != from || !ssr_transition_allowed(from, to)) {
    LOGE_AS(kRoutine, "refused SSR thread phase change [%s] -> [%s] in phase [%s]\n", ssr_phase_name(from),
            ssr_phase_name(to), ssr_phase_name(phase_));
    abort();
  }
  phase_ = to;
  g_ssr_thread_cond.notify_all();
}

ssr_state& ssr() {
  static never_destroyed<ssr_state> state;
  return state.get();
}

bool ssr_thread_stop_requested() {
  ssr_state& s = ssr();
  lock_guard lock(s.g_ssr_thread_lock);
  return s.ssr_thread_stop();
}

}  // namespace vekar
