// Restart notification: the callback table and the notification thread.
//
// The thread blocks in the driver's link-state wait and, when the link goes
// down, calls the callbacks that were in the table at that moment, each once,
// and ends. Callbacks run without g_ch_lock held (each is checked under the
// lock and called after it is released), so a callback may unregister or
// register channels. The callback being called is recorded under g_ch_lock;
// an unregistration on another thread waits until it has returned, so that
// once unregistration returns its callback neither runs nor will be called.
//
// The state (transport/ssr_thread_state.h) is one object; every routine here
// takes its locks in scoped form, and a decision that ends the thread is
// taken and carried out under one hold of g_ssr_thread_lock, so that a
// registration either sees the thread still watching or starts a new one.
// A registration that finds a stop in progress withdraws it, so the thread
// keeps watching for the new callback. Stoppers are serialised; a stopper
// repeats its signal until the thread ends, since a signal that arrives
// while the thread is outside the blocking command interrupts nothing, and
// gives up after kStopGiveUp (a SIGUSR2 handler that restarts system calls,
// or an ignored SIGUSR2, never interrupts the wait): the thread then ends by
// itself at the next link change. A stopper does not wait for a thread that
// is calling callbacks (they may wait for a lock the stopper's caller holds):
// that thread ends after them.
#define LOG_TAG "vekarlib"

#include "transport/ssr_notify.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <vekar_base/unique_fd.h>

#include <chrono>

#include "common/log.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/thread_id.h"
#include "transport/driver.h"
#include "transport/channels.h"
#include "transport/link_state.h"
#include "transport/owed_replies.h"
#include "transport/ssr_thread_state.h"
#include "vekar/vekar_transport.h"

extern "C" {
VEKAR_EXPORT uint8_t is_ssr_detected = 0;
}

namespace vekar {
namespace {

constexpr const char kThreadExitMessage[] = "exit notify SSR thread";
constexpr std::chrono::milliseconds kStopResend{20};   // a stop signal is repeated this often
constexpr std::chrono::milliseconds kStopGiveUp{3000};  // and for this long at most

unsigned int id_for_log(pthread_t id) { return static_cast<unsigned int>(id); }

bool in_table(const ssr_state& s, vekar_ssr_cb cb) REQUIRES(g_ch_lock) {
  for (vekar_ssr_cb entry : s.g_ssr_cbs) {
    if (entry == cb) return true;
  }
  return false;
}

// Enters the callback; true when this call added an entry.
bool add_ssr_cb(ssr_state& s, vekar_ssr_cb cb) REQUIRES(g_ch_lock) {
  static constexpr char kRoutine[] = "add_ssr_cb";
  if (s.ssr_cb_num >= VEKAR_MAX_SSR_CBS) {
    LOGE_AS(kRoutine, "too many callbacks already registered.\n");
    return false;
  }
  if (in_table(s, cb)) {
    LOGD_AS(kRoutine, "ssr cb already exist!\n");
    return false;
  }
  for (unsigned i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    if (s.g_ssr_cbs[i] == nullptr) {
      s.g_ssr_cbs[i] = cb;
      ++s.ssr_cb_num;
      LOGD_AS(kRoutine, "ssr cb added at entry %u!\n", i);
      return true;
    }
  }
  LOGE_AS(kRoutine, "counter mismatch [%d]: could not find an empty slot!\n", s.ssr_cb_num);
  return false;
}

// Marks the callback as running on this thread when it is still in the
// table; false to skip it.
bool begin_call(ssr_state& s, vekar_ssr_cb cb) EXCLUDES(g_ch_lock) {
  lock_guard lock(g_ch_lock);
  if (cb == nullptr || !in_table(s, cb)) return false;
  s.running_cb = cb;
  s.running_cb_thread = pthread_self();
  return true;
}

void end_call(ssr_state& s) EXCLUDES(g_ch_lock) {
  lock_guard lock(g_ch_lock);
  s.running_cb = nullptr;
  s.cb_done.notify_all();
}

// Calls, in index order, each callback that was in the table when the link
// went down and is still there when its turn comes; one at a time, each once,
// without g_ch_lock held. Callbacks entered meanwhile wait for the next
// link-down.
void call_all_ssr_cb(ssr_state& s) EXCLUDES(g_ch_lock) {
  static constexpr char kRoutine[] = "call_all_ssr_cb";
  vekar_ssr_cb at_link_down[VEKAR_MAX_SSR_CBS];
  {
    lock_guard lock(g_ch_lock);
    memcpy(at_link_down, s.g_ssr_cbs, sizeof(at_link_down));
  }
  for (int i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    vekar_ssr_cb cb = at_link_down[i];
    if (!begin_call(s, cb)) continue;
    LOGD_AS(kRoutine, "call ssr cb #%d by pthread id [0x%x].\n", i, thread_id_for_log());
    cb();
    end_call(s);
  }
}

// Ends the thread's life as the state sees it: a thread being stopped is left
// for its stopper to join; any other detaches itself.
void end_of_thread(ssr_state& s) REQUIRES(s.g_ssr_thread_lock) {
  const ssr_phase from = s.phase();
  ssr_phase to = ssr_phase::ended;
  if (from == ssr_phase::stopping) {
    to = ssr_phase::stopped;
  } else if (ssr_phase_stop_asked(from)) {
    to = ssr_phase::ended_stop_asked;
  }
  s.ssr_thread_id = 0;
  if (to != ssr_phase::stopped) pthread_detach(pthread_self());
  s.transition(from, to);
}

// What the thread does after a link-state answer.
enum class after_answer {
  ended,        // asked to stop: the thread has ended
  wait_again,   // an interruption whose stop was withdrawn, or "up"
  failed,       // a driver error
  link_down,    // call the callbacks
};

after_answer judge_answer(ssr_state& s, int ret) EXCLUDES(s.g_ssr_thread_lock) {
  static constexpr char kRoutine[] = "notify_ssr_thread";
  lock_guard lock(s.g_ssr_thread_lock);
  if (s.ssr_thread_stop()) {
    // Asked to stop: whatever the answer, end (a stop that could not
    // interrupt the wait is answered by the next link change).
    if (ret < 0) {
      LOGE_AS(kRoutine, "Failed to check link up, ret [%d]\n", ret);
    } else {
      LOGD_AS(kRoutine, "stop requested, link state [%d]\n", ret);
    }
    end_of_thread(s);
    return after_answer::ended;
  }
  if (ret == -EINTR || ret >= 1) return after_answer::wait_again;
  if (ret < 0) return after_answer::failed;
  s.transition(ssr_phase::watching, ssr_phase::notifying);
  return after_answer::link_down;
}

// After the callbacks: true to wait again (a callback was added meanwhile and
// no stop is asked for); otherwise the thread has ended.
bool rearm_or_end(ssr_state& s) EXCLUDES(s.g_ssr_thread_lock) {
  lock_guard lock(s.g_ssr_thread_lock);
  if (s.phase() == ssr_phase::notifying_rearm) {
    s.transition(ssr_phase::notifying_rearm, ssr_phase::watching);
    return true;
  }
  end_of_thread(s);
  return false;
}

void end_thread(ssr_state& s) EXCLUDES(s.g_ssr_thread_lock) {
  lock_guard lock(s.g_ssr_thread_lock);
  end_of_thread(s);
}

void* notify_ssr_thread(void*) {
  static constexpr char kRoutine[] = "notify_ssr_thread";
  ssr_state& s = ssr();
  // The thread inherits the signal mask of the registering thread; the stop
  // signal must reach it whatever that thread blocks.
  sigset_t stop_signal;
  sigemptyset(&stop_signal);
  sigaddset(&stop_signal, SIGUSR2);
  pthread_sigmask(SIG_UNBLOCK, &stop_signal, nullptr);

  // The thread watches on a control-device descriptor of its own, told of
  // the link once before the thread counts as started. The driver reports to
  // a descriptor every link-down after its previous answer, so a restart that
  // begins once the registration has returned reaches the next wait even
  // when it is over before that wait arrives. Without a descriptor of its
  // own the thread watches on the shared one.
  const unique_fd watch = open_watch_descriptor();
  const int watch_fd = watch.ok() ? watch.get() : -1;
  vekar_check_link_up_state_on(watch_fd, false);

  {
    lock_guard lock(s.g_ssr_thread_lock);
    s.transition(ssr_phase::starting, ssr_phase::watching);
  }
  LOGD_AS(kRoutine, "notify SSR thread started\n");

  for (;;) {
    const int ret = vekar_check_link_up_state_on(watch_fd, true);
    switch (judge_answer(s, ret)) {
      case after_answer::ended:
        return const_cast<char*>(kThreadExitMessage);
      case after_answer::wait_again:
        if (ret == -EINTR) {
          // Interrupted for a stop that a new callback has withdrawn since.
          LOGD_AS(kRoutine, "stop withdrawn, wait for link change again\n");
        } else {
          LOGE_AS(kRoutine, "link is now up, no call to ssr callbacks, retry\n");
        }
        continue;
      case after_answer::failed:
        LOGE_AS(kRoutine, "Failed to check link up, ret [%d]\n", ret);
        end_thread(s);
        return const_cast<char*>(kThreadExitMessage);
      case after_answer::link_down:
        LOGD_AS(kRoutine, "link is down\n");
        // The SP went down: no reply still on its way to this process will
        // come, so no exchange waits for one (before any callback runs, so
        // that a daemon thread's exchange right after the restart does not
        // wait for a reply the restart dropped).
        forget_all_owed_replies();
        call_all_ssr_cb(s);
        LOGD_AS(kRoutine, "link down was handled\n");
        if (!rearm_or_end(s)) return const_cast<char*>(kThreadExitMessage);
        LOGD_AS(kRoutine, "callback added meanwhile, wait for link change again\n");
        continue;
    }
  }
}

// Installs the stop signal's handler (no SA_RESTART: the signal interrupts
// the blocking command). 0 or -EFAULT.
int install_stop_handler(const char* routine) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = vekarlib_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (int ret = sigaction(SIGUSR2, &sa, nullptr); ret != 0) {
    LOGE_AS(routine, "sigaction failed, ret[%d]\n", ret);
    return -EFAULT;
  }
  return 0;
}

// Starts the notification thread unless one is watching, and waits until it
// runs. g_ssr_thread_lock held (taken by the caller).
int start_locked(ssr_state& s, unique_lock& lock) REQUIRES(g_ch_lock, s.g_ssr_thread_lock) {
  static constexpr char kRoutine[] = "start_ssr_thread";
  // A thread that ended on its stopper's request is joined at once; a new one
  // starts after that, so that the stopper joins the thread it stopped.
  while (s.phase() == ssr_phase::stopped) s.g_ssr_thread_cond.wait(lock);
  const ssr_phase from = s.phase();
  switch (from) {
    case ssr_phase::watching:
    case ssr_phase::notifying_rearm:
      return 1;
    case ssr_phase::notifying:
    case ssr_phase::notifying_then_end:
      // Past its wait it would end without seeing this callback, and one
      // being stopped would end too: keep it watching.
      s.transition(from, ssr_phase::notifying_rearm);
      return 1;
    case ssr_phase::stopping:
    case ssr_phase::stop_unjoined:
      s.transition(from, ssr_phase::watching);  // the stop is withdrawn
      return 1;
    default:
      break;
  }
  if (int ret = install_stop_handler(kRoutine); ret != 0) return ret;
  LOGD_AS(kRoutine, "main thread pid[0x%x]\n", thread_id_for_log());
  s.transition(from, ssr_phase::starting);
  if (int r = pthread_create(&s.ssr_thread_id, nullptr, notify_ssr_thread, nullptr); r != 0) {
    s.ssr_thread_id = 0;
    s.transition(ssr_phase::starting, ssr_phase::idle);
    LOGE_AS(kRoutine, "failed to create SSR thread, ret[%d]\n", r);
    return -r;
  }
  LOGD_AS(kRoutine, "Wait for SSR thread to run\n");
  // A thread whose link-state wait fails ends at once, and may do so before
  // this wait wakes up: its end answers the wait too.
  while (s.phase() == ssr_phase::starting) {
    // One message per wake-up.
    s.g_ssr_thread_cond.wait(lock);
    LOGD_AS(kRoutine, "pthread_cond_wait ret [%d]\n", 0);
  }
  return 0;
}

// Starts the notification thread unless one is watching. 0 or the error.
int start_ssr_thread(ssr_state& s) REQUIRES(g_ch_lock) EXCLUDES(s.g_ssr_thread_lock) {
  static constexpr char kRoutine[] = "start_ssr_thread";
  int ret;
  {
    unique_lock lock(s.g_ssr_thread_lock);
    ret = start_locked(s, lock);
  }
  if (ret == 1) return 0;  // already watching
  if (ret == 0) LOGD_AS(kRoutine, "start ssr thread done\n");
  return ret;
}

// What a stop_ssr_thread call found.
enum class stop_plan { not_started, callbacks_left, completed, stops_itself, notifying, signal };

struct stop_decision {
  stop_plan plan;
  int cbs;
  pthread_t tid;
};

// Decides, under both locks, whether and how to stop, and asks the thread to
// stop when it is to be done.
stop_decision decide_stop(ssr_state& s, bool self) EXCLUDES(g_ch_lock, s.g_ssr_thread_lock) {
  lock_guard ch_lock(g_ch_lock);  // ssr_cb_num is read under it
  lock_guard lock(s.g_ssr_thread_lock);
  const int cbs = s.ssr_cb_num;
  if (!s.ssr_thread_started()) return {stop_plan::not_started, cbs, 0};
  if (cbs >= 1) return {stop_plan::callbacks_left, cbs, 0};
  if (s.ssr_thread_completed()) return {stop_plan::completed, cbs, 0};
  const ssr_phase from = s.phase();
  const pthread_t tid = s.ssr_thread_id;
  if (self || ssr_phase_notifying(from)) {
    // Calling callbacks, which may wait for a lock our caller holds (or this
    // is one of them): the thread ends by itself afterwards, so do not wait.
    if (from != ssr_phase::notifying_then_end) s.transition(from, ssr_phase::notifying_then_end);
    return {self ? stop_plan::stops_itself : stop_plan::notifying, cbs, tid};
  }
  s.transition(from, ssr_phase::stopping);
  return {stop_plan::signal, cbs, tid};
}

// How signalling the thread ended.
enum class signal_outcome { ended, withdrawn, notifying, gave_up };

// One round's look at the thread being stopped; false while it is still to
// be signalled.
bool settled(ssr_state& s, std::chrono::steady_clock::time_point give_up_at, signal_outcome* out)
    REQUIRES(s.g_ssr_thread_lock) {
  switch (s.phase()) {
    case ssr_phase::stopped:
      *out = signal_outcome::ended;
      return true;
    case ssr_phase::stopping:
      if (std::chrono::steady_clock::now() < give_up_at) return false;
      // The signal does not interrupt the wait: SIGUSR2 has been given
      // another disposition. The thread ends at the next link change and
      // detaches.
      s.transition(ssr_phase::stopping, ssr_phase::stop_unjoined);
      *out = signal_outcome::gave_up;
      return true;
    case ssr_phase::notifying_then_end:
      // The stop was withdrawn, the link went down, and a callback asked the
      // thread to stop again: it ends after the callbacks.
      *out = signal_outcome::notifying;
      return true;
    default:
      // A registration withdrew the stop; the thread is no longer ours to join.
      *out = signal_outcome::withdrawn;
      return true;
  }
}

// Signals until the thread has ended; gives up when a new callback has
// withdrawn the stop and the thread keeps running. The signal is sent under
// g_ssr_thread_lock while the thread is being stopped: it has not ended then
// (a thread being stopped does not detach itself), so `tid` names it.
signal_outcome signal_until_ended(ssr_state& s, pthread_t tid) EXCLUDES(s.g_ssr_thread_lock) {
  static constexpr char kRoutine[] = "stop_ssr_thread";
  const auto give_up_at = std::chrono::steady_clock::now() + kStopGiveUp;
  signal_outcome outcome;
  for (;;) {
    int kr;
    {
      lock_guard lock(s.g_ssr_thread_lock);
      if (settled(s, give_up_at, &outcome)) return outcome;
      kr = pthread_kill(tid, SIGUSR2);
    }
    LOGD_AS(kRoutine, "Kill ssr thread, thread_id [0x%x] ret [%d]\n", id_for_log(tid), kr);
    unique_lock lock(s.g_ssr_thread_lock);
    s.g_ssr_thread_cond.wait_for(lock, kStopResend, [&]() REQUIRES(s.g_ssr_thread_lock) {
      return s.phase() != ssr_phase::stopping;
    });
  }
}

bool called_from_notification_thread(ssr_state& s) EXCLUDES(s.g_ssr_thread_lock) {
  lock_guard lock(s.g_ssr_thread_lock);
  return s.ssr_thread_started() && pthread_equal(s.ssr_thread_id, pthread_self());
}

// Joins the stopped thread; its identifier after the join (0).
pthread_t join_stopped(ssr_state& s, pthread_t tid, int* jr, void** result) EXCLUDES(s.g_ssr_thread_lock) {
  *jr = pthread_join(tid, result);
  lock_guard lock(s.g_ssr_thread_lock);
  s.transition(ssr_phase::stopped, ssr_phase::ended_stop_asked);
  return s.ssr_thread_id;
}

}  // namespace

int vekar_add_ssr_cb(const vekar_channel* channel, vekar_ssr_cb notify_ssr_cb, bool* added) {
  static constexpr char kRoutine[] = "vekar_add_ssr_cb";
  ssr_state& s = ssr();
  LOGD_AS(kRoutine, "Vekar add SSR callback: ch_name[%s], cb[%p]\n", channel->ch_name,
          reinterpret_cast<void*>(notify_ssr_cb));
  const bool entered = add_ssr_cb(s, notify_ssr_cb);
  if (added != nullptr) *added = entered;
  int ret = start_ssr_thread(s);
  if (ret != 0) LOGE_AS(kRoutine, "Vekar add SSR callback: failed to start SSR thread, ret[%d]\n", ret);
  LOGD_AS(kRoutine, "Vekar add SSR callback done: ch_name[%s], cb[%p]\n", channel->ch_name,
          reinterpret_cast<void*>(notify_ssr_cb));
  return ret;
}

void del_ssr_cb(vekar_ssr_cb notify_ssr_cb) {
  static constexpr char kRoutine[] = "del_ssr_cb";
  ssr_state& s = ssr();
  for (unsigned i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    if (s.g_ssr_cbs[i] == notify_ssr_cb) {
      s.g_ssr_cbs[i] = nullptr;
      LOGD_AS(kRoutine, "ssr cb deleted from entry %u!\n", i);
      --s.ssr_cb_num;
      return;
    }
  }
  LOGE_AS(kRoutine, "counter mismatch [%d]: could not find cb slot!\n", s.ssr_cb_num);
}

void wait_ssr_cb_returned(unique_lock& ch_lock, vekar_ssr_cb notify_ssr_cb) {
  // The notification thread itself (a callback unregistering its own
  // channel) must not wait for its own call.
  if (notify_ssr_cb == nullptr) return;
  ssr_state& s = ssr();
  s.cb_done.wait(ch_lock, [&]() REQUIRES(g_ch_lock) {
    return s.running_cb != notify_ssr_cb || pthread_equal(s.running_cb_thread, pthread_self());
  });
}

void stop_ssr_thread() {
  static constexpr char kRoutine[] = "stop_ssr_thread";
  ssr_state& s = ssr();
  // A callback that stops its own thread: the thread ends after the callbacks.
  const bool self = called_from_notification_thread(s);
  unique_lock stop_lock(s.stop_lock, std::defer_lock);
  if (!self) stop_lock.lock();

  const stop_decision d = decide_stop(s, self);
  switch (d.plan) {
    case stop_plan::not_started:
      LOGD_AS(kRoutine, "SSR thread not started, nothing left do\n");
      return;
    case stop_plan::callbacks_left:
      LOGD_AS(kRoutine, "ssr_cb_num = %d > 0 , don't kill yet\n", d.cbs);
      return;
    case stop_plan::completed:
      LOGD_AS(kRoutine, "SSR thread already completed\n");
      return;
    case stop_plan::stops_itself:
      LOGD_AS(kRoutine, "SSR thread stops itself, no join\n");
      return;
    case stop_plan::notifying:
      LOGD_AS(kRoutine, "SSR thread is calling callbacks and ends after them, thread_id [0x%x]\n", id_for_log(d.tid));
      return;
    case stop_plan::signal:
      break;
  }
  switch (signal_until_ended(s, d.tid)) {
    case signal_outcome::ended:
      break;
    case signal_outcome::withdrawn:
      LOGD_AS(kRoutine, "SSR thread stop withdrawn, thread_id [0x%x]\n", id_for_log(d.tid));
      return;
    case signal_outcome::notifying:
      LOGD_AS(kRoutine, "SSR thread is calling callbacks and ends after them, thread_id [0x%x]\n", id_for_log(d.tid));
      return;
    case signal_outcome::gave_up:
      LOGE_AS(kRoutine, "SSR thread did not stop within [%d] ms (SIGUSR2 no longer interrupts it), thread_id [0x%x]\n",
              static_cast<int>(kStopGiveUp.count()), id_for_log(d.tid));
      return;
  }
  void* result = nullptr;
  int jr = 0;
  const pthread_t after = join_stopped(s, d.tid, &jr, &result);
  LOGD_AS(kRoutine, "SSR thread joined, thread_id [0x%x] ret [%d]\n", id_for_log(after), jr);
  if (result != nullptr) LOGD_AS(kRoutine, "SSR killed thread out message: [%s]\n", static_cast<const char*>(result));
}

void vekar_notify_ssr_cb() {
  static constexpr char kRoutine[] = "vekar_notify_ssr_cb";
  __atomic_store_n(&is_ssr_detected, 1, __ATOMIC_SEQ_CST);
  LOGD_AS(kRoutine, "SSR callback notified.\n");
}

}  // namespace vekar
