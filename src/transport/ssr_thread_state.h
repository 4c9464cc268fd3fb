// Everything restart notification keeps, in one process-wide object: the
// restart-callback table with its count and the callback being called
// (guarded by g_ch_lock), and the notification thread's state with its own
// lock and condition variable. The members carry the names the rest of the
// system knows them by (g_ssr_cbs, ssr_cb_num, g_ssr_thread_lock, ...).
// Lock order: the stop lock, then g_ch_lock, then g_ssr_thread_lock.
#pragma once

#include <pthread.h>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "vekar/vekar_transport.h"

namespace vekar {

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
  mutex stop_lock ACQUIRED_BEFORE(g_ch_lock);

  // The notification thread. g_ssr_thread_cond is signalled whenever the
  // thread starts or ends.
  mutex g_ssr_thread_lock ACQUIRED_AFTER(g_ch_lock);
  condition_variable g_ssr_thread_cond;
  bool ssr_thread_started GUARDED_BY(g_ssr_thread_lock) = false;    // started and not ended
  bool ssr_thread_stop GUARDED_BY(g_ssr_thread_lock) = false;       // asked to stop
  pthread_t ssr_thread_id GUARDED_BY(g_ssr_thread_lock) = 0;        // 0 when none
  bool ssr_thread_completed GUARDED_BY(g_ssr_thread_lock) = false;  // set when a thread ends
  // The thread's own bookkeeping:
  //   notifying    it has seen the link go down and is calling the
  //                callbacks, so a callback added now would go unwatched;
  //   rearm        a callback was added while it was notifying: wait again
  //                instead of ending;
  //   join_target  the thread a stop_ssr_thread call is about to join (while
  //                join_pending); a thread nobody joins detaches itself.
  bool notifying GUARDED_BY(g_ssr_thread_lock) = false;
  bool rearm GUARDED_BY(g_ssr_thread_lock) = false;
  bool join_pending GUARDED_BY(g_ssr_thread_lock) = false;
  pthread_t join_target GUARDED_BY(g_ssr_thread_lock){};
};

// The process's restart-notification state. Never destroyed: a detached
// notification thread that is still ending when the process exits uses it.
ssr_state& ssr();

// Reads ssr_thread_stop under g_ssr_thread_lock.
bool ssr_thread_stop_requested();

}  // namespace vekar
