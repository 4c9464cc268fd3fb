// Everything restart notification keeps, in one process-wide object: the
// restart-callback table with its count and the callback being called
// (guarded by g_ch_lock), and the notification thread's state: one phase,
// changed only through ssr_state::transition, with its own lock and condition
// variable. The members carry the names the rest of the system knows them by
// (g_ssr_cbs, ssr_cb_num, g_ssr_thread_lock, ssr_thread_started, ...).
// Lock order: the stop lock, then (an exchange guard,) g_ch_lock, then
// g_ssr_thread_lock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "transport/exchange_guard.h"
#include "vekar/vekar_transport.h"

namespace vekar {

// The notification thread's phase. There is at most one thread; its phase
// says what it is doing and who ends it:
//
//   idle                no thread has run yet
//   starting            created; the registering thread waits for it to watch
//   watching            blocked in (or on its way to) the link-state wait
//   stopping            asked to stop by a stopper that will join it
//   stop_unjoined       asked to stop, nobody joins it: the stopper gave up
//                       (the signal no longer interrupts the wait); it ends
//                       at its next link-state answer and detaches itself
//   notifying           the link went down: calling the callbacks
//   notifying_rearm     a callback was added meanwhile: wait again after
//   notifying_then_end  asked to stop meanwhile: end after the callbacks
//   stopped             ended on its stopper's request; that stopper joins it
//                       (a registration waits until it has)
//   ended               ended by itself (link down, a driver error), detached
//   ended_stop_asked    ended, detached or joined, with the stop request
//                       still standing (an interrupted link-state wait is not
//                       retried)
//
// A thread whose phase is stopping or stopped is the stopper's to join: it
// does not detach itself, and the stopper signals it only while it is in
// stopping, under g_ssr_thread_lock, so the identifier it signals or joins is
// never that of a thread that has detached itself.
enum class ssr_phase : uint8_t {
  idle,
  starting,
  watching,
  stopping,
  stop_unjoined,
  notifying,
  notifying_rearm,
  notifying_then_end,
  stopped,
  ended,
  ended_stop_asked,
};

inline constexpr int kSsrPhaseCount = static_cast<int>(ssr_phase::ended_stop_asked) + 1;

// The allowed phase changes, and who makes each. Any other is refused.
constexpr bool ssr_transition_allowed(ssr_phase from, ssr_phase to) {
  using p = ssr_phase;
  switch (from) {
    case p::idle:
    case p::ended:
      // A registration starts a thread. A stop asked while no thread runs
      // only stands for the link-state wait (the tests ask one).
      return to == p::starting || to == p::ended_stop_asked;
    case p::ended_stop_asked:
      return to == p::starting;  // a registration starts a thread
    case p::starting:
      // The thread has told its first link state; or it could not be created.
      return to == p::watching || to == p::idle;
    case p::watching:
      // The link went down; a stopper asks it to stop; a driver error ends
      // it.
      return to == p::notifying || to == p::stopping || to == p::ended;
    case p::stopping:
      // It ended on the request; a registration withdrew the request; the
      // stopper gave up.
      return to == p::stopped || to == p::watching || to == p::stop_unjoined;
    case p::stop_unjoined:
      // It ended at its next answer; a registration withdrew the request; a
      // later stopper takes it over.
      return to == p::ended_stop_asked || to == p::watching || to == p::stopping;
    case p::notifying:
      // A registration adds a callback; a stopper (or a callback) asks it to
      // stop; the callbacks have been called.
      return to == p::notifying_rearm || to == p::notifying_then_end || to == p::ended;
    case p::notifying_rearm:
      return to == p::watching || to == p::notifying_then_end;
    case p::notifying_then_end:
      // A registration withdraws the request; the callbacks have been called.
      return to == p::notifying_rearm || to == p::ended_stop_asked;
    case p::stopped:
      return to == p::ended_stop_asked;  // its stopper has joined it
  }
  return false;
}

const char* ssr_phase_name(ssr_phase phase);

// What the thread's long-standing state names (ssr_thread_started, ssr_thread_stop,
// ssr_thread_completed) read in each phase.
constexpr bool ssr_phase_started(ssr_phase phase) {
  using p = ssr_phase;
  return phase == p::watching || phase == p::stopping || phase == p::stop_unjoined || phase == p::notifying ||
         phase == p::notifying_rearm || phase == p::notifying_then_end;
}
constexpr bool ssr_phase_stop_asked(ssr_phase phase) {
  using p = ssr_phase;
  return phase == p::stopping || phase == p::stop_unjoined || phase == p::notifying_then_end ||
         phase == p::stopped || phase == p::ended_stop_asked;
}
constexpr bool ssr_phase_completed(ssr_phase phase) {
  using p = ssr_phase;
  return phase == p::stopped || phase == p::ended || phase == p::ended_stop_asked;
}
constexpr bool ssr_phase_notifying(ssr_phase phase) {
  using p = ssr_phase;
  return phase == p::notifying || phase == p::notifying_rearm || phase == p::notifying_then_end;
}

struct ssr_state {
  // Distinct restart callbacks, null when empty, and their count.
  vekar_ssr_cb g_ssr_cbs[VEKAR_MAX_SSR_CBS] GUARDED_BY(g_ch_lock) = {};
  int ssr_cb_num GUARDED_BY(g_ch_lock) = 0;
  // The callback the notification thread is calling now (null when none) and
  // that thread; cb_done is signalled when a call has returned.
  vekar_ssr_cb running_cb GUARDED_BY(g_ch_lock) = nullptr;
  pthread_t running_cb_thread GUARDED_BY(g_ch_lock){};
  condition_variable cb_done;

  // Serialises stop_ssr_thread callers, so that one thread is joined once.
  mutex stop_lock ACQUIRED_BEFORE(g_exchange_guards, g_ch_lock);

  // The notification thread's state. g_ssr_thread_cond is signalled at every
  // change of phase.
  mutex g_ssr_thread_lock ACQUIRED_AFTER(g_ch_lock);
  condition_variable g_ssr_thread_cond;
  pthread_t ssr_thread_id GUARDED_BY(g_ssr_thread_lock) = 0;  // 0 when none

  ssr_phase phase() const REQUIRES(g_ssr_thread_lock) { return phase_; }
  // Moves the phase from `from`, which must be the current one, to `to`, and
  // signals g_ssr_thread_cond. A change the table above does not allow, or
  // one from a phase that is not the current one, is a fault in this code:
  // it is logged and the process aborts (in every build: carrying on could
  // join a detached thread or leave a registration waiting for ever).
  void transition(ssr_phase from, ssr_phase to) REQUIRES(g_ssr_thread_lock);

  bool ssr_thread_started() const REQUIRES(g_ssr_thread_lock) { return ssr_phase_started(phase_); }
  bool ssr_thread_stop() const REQUIRES(g_ssr_thread_lock) { return ssr_phase_stop_asked(phase_); }
  bool ssr_thread_completed() const REQUIRES(g_ssr_thread_lock) { return ssr_phase_completed(phase_); }

 private:
  ssr_phase phase_ GUARDED_BY(g_ssr_thread_lock) = ssr_phase::idle;
};

// The process's restart-notification state. Never destroyed: a detached
// notification thread that is still ending when the process exits uses it.
ssr_state& ssr();

// Reads ssr_thread_stop under g_ssr_thread_lock.
bool ssr_thread_stop_requested();

}  // namespace vekar
