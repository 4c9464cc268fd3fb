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
// Besides the named flags, g_ssr_thread_lock guards three of the thread's own:
//   notifying    the thread has seen the link go down and is calling the
//                callbacks, so a callback added now would go unwatched;
//   rearm        a callback was added while it was notifying: wait again
//                instead of ending;
//   join_target  the thread a stop_ssr_thread call is about to join; a
//                thread nobody joins detaches itself when it ends.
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

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/log.h"
#include <vekar_base/never_destroyed.h>
#include "common/thread_id.h"
#include "transport/channels.h"
#include "transport/link_state.h"
#include "transport/ssr_thread_state.h"

extern "C" {
VEKAR_EXPORT uint8_t is_ssr_detected = 0;
}

namespace vekar {

vekar_ssr_cb g_ssr_cbs[VEKAR_MAX_SSR_CBS] = {};
int ssr_cb_num = 0;

namespace {

constexpr const char kThreadExitMessage[] = "exit notify SSR thread";
constexpr std::chrono::milliseconds kStopResend{20};   // a stop signal is repeated this often
constexpr std::chrono::milliseconds kStopGiveUp{3000};  // and for this long at most

// Guarded by g_ssr_thread_lock (see the top of the file).
bool g_notifying = false;
bool g_rearm = false;
bool g_join_pending = false;
pthread_t g_join_target{};
// Serialises stop_ssr_thread callers, so that one thread is joined once.
std::mutex g_ssr_stop_lock;

// The callback the notification thread is calling now (null when none) and
// that thread; guarded by g_ch_lock. g_ssr_cb_done is signalled when a call
// has returned.
vekar_ssr_cb g_running_cb = nullptr;
pthread_t g_running_cb_thread{};
never_destroyed<std::condition_variable> g_ssr_cb_done_storage;
std::condition_variable& g_ssr_cb_done = g_ssr_cb_done_storage.get();

unsigned int id_for_log(pthread_t id) { return static_cast<unsigned int>(id); }

bool in_table(vekar_ssr_cb cb) {
  for (vekar_ssr_cb entry : g_ssr_cbs) {
    if (entry == cb) return true;
  }
  return false;
}

// Enters the callback; true when this call added an entry.
bool add_ssr_cb(vekar_ssr_cb cb) {
  static constexpr char kRoutine[] = "add_ssr_cb";
  if (ssr_cb_num >= VEKAR_MAX_SSR_CBS) {
    LOGE_AS(kRoutine, "too many callbacks already registered.\n");
    return false;
  }
  if (in_table(cb)) {
    LOGD_AS(kRoutine, "ssr cb already exist!\n");
    return false;
  }
  for (unsigned i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    if (g_ssr_cbs[i] == nullptr) {
      g_ssr_cbs[i] = cb;
      ++ssr_cb_num;
      LOGD_AS(kRoutine, "ssr cb added at entry %u!\n", i);
      return true;
    }
  }
  LOGE_AS(kRoutine, "counter mismatch [%d]: could not find an empty slot!\n", ssr_cb_num);
  return false;
}

// Calls, in index order, each callback that was in the table when the link
// went down and is still there when its turn comes; one at a time, each once.
// Callbacks entered meanwhile wait for the next link-down.
void call_all_ssr_cb() {
  static constexpr char kRoutine[] = "call_all_ssr_cb";
  std::unique_lock<std::mutex> lock(g_ch_lock);
  vekar_ssr_cb at_link_down[VEKAR_MAX_SSR_CBS];
  memcpy(at_link_down, g_ssr_cbs, sizeof(at_link_down));
  for (int i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    vekar_ssr_cb cb = at_link_down[i];
    if (cb == nullptr || !in_table(cb)) continue;
    g_running_cb = cb;
    g_running_cb_thread = pthread_self();
    lock.unlock();
    LOGD_AS(kRoutine, "call ssr cb #%d by pthread id [0x%x].\n", i, thread_id_for_log());
    cb();
    lock.lock();
    g_running_cb = nullptr;
    g_ssr_cb_done.notify_all();
  }
}

// Ends the thread's life as the state sees it. g_ssr_thread_lock held.
void end_of_thread() {
  g_rearm = false;
  ssr_thread_completed = true;
  ssr_thread_id = 0;
  ssr_thread_started = false;
  if (!(g_join_pending && pthread_equal(g_join_target, pthread_self()))) pthread_detach(pthread_self());
  g_ssr_thread_cond.notify_all();
}

void* notify_ssr_thread(void*) {
  static constexpr char kRoutine[] = "notify_ssr_thread";
  // The thread inherits the signal mask of the registering thread; the stop
  // signal must reach it whatever that thread blocks.
  sigset_t stop_signal;
  sigemptyset(&stop_signal);
  sigaddset(&stop_signal, SIGUSR2);
  pthread_sigmask(SIG_UNBLOCK, &stop_signal, nullptr);

  {
    std::lock_guard<std::mutex> lock(g_ssr_thread_lock);
    ssr_thread_started = true;
    g_ssr_thread_cond.notify_all();
  }
  LOGD_AS(kRoutine, "notify SSR thread started\n");

  std::unique_lock<std::mutex> lock(g_ssr_thread_lock, std::defer_lock);
  for (;;) {
    const int ret = vekar_check_link_up_state(true);
    lock.lock();
    if (ssr_thread_stop) {
      // Asked to stop: whatever the answer, end (a stop that could not
      // interrupt the wait is answered by the next link change).
      if (ret < 0) {
        LOGE_AS(kRoutine, "Failed to check link up, ret [%d]\n", ret);
      } else {
        LOGD_AS(kRoutine, "stop requested, link state [%d]\n", ret);
      }
      break;
    }
    if (ret == -EINTR) {
      // Interrupted for a stop that a new callback has withdrawn since.
      lock.unlock();
      LOGD_AS(kRoutine, "stop withdrawn, wait for link change again\n");
      continue;
    }
    if (ret >= 1) {
      lock.unlock();
      LOGE_AS(kRoutine, "link is now up, no call to ssr callbacks, retry\n");
      continue;
    }
    if (ret < 0) {
      lock.unlock();
      LOGE_AS(kRoutine, "Failed to check link up, ret [%d]\n", ret);
      lock.lock();
      break;
    }
    g_notifying = true;
    lock.unlock();
    LOGD_AS(kRoutine, "link is down\n");
    call_all_ssr_cb();
    LOGD_AS(kRoutine, "link down was handled\n");
    lock.lock();
    g_notifying = false;
    if (!(g_rearm && !ssr_thread_stop)) break;
    g_rearm = false;
    lock.unlock();
    LOGD_AS(kRoutine, "callback added meanwhile, wait for link change again\n");
  }
  end_of_thread();
  return const_cast<char*>(kThreadExitMessage);
}

// Starts the notification thread unless one is watching. g_ch_lock held.
int start_ssr_thread() {
  static constexpr char kRoutine[] = "start_ssr_thread";
  std::unique_lock<std::mutex> lock(g_ssr_thread_lock);
  if (ssr_thread_started) {
    // A thread past its wait would end without seeing this callback, and one
    // being stopped would end too: keep it watching.
    if (g_notifying) g_rearm = true;
    ssr_thread_stop = false;
    return 0;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = vekarlib_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the signal interrupts the blocking command
  if (int ret = sigaction(SIGUSR2, &sa, nullptr); ret != 0) {
    LOGE_AS(kRoutine, "sigaction failed, ret[%d]\n", ret);
    return -EFAULT;
  }
  LOGD_AS(kRoutine, "main thread pid[0x%x]\n", thread_id_for_log());
  ssr_thread_stop = false;
  ssr_thread_completed = false;  // a thread that ended earlier must not block a later stop
  g_notifying = false;
  g_rearm = false;
  if (int r = pthread_create(&ssr_thread_id, nullptr, notify_ssr_thread, nullptr); r != 0) {
    ssr_thread_id = 0;
    LOGE_AS(kRoutine, "failed to create SSR thread, ret[%d]\n", r);
    return -r;
  }
  LOGD_AS(kRoutine, "Wait for SSR thread to run\n");
  while (!ssr_thread_started) {
    g_ssr_thread_cond.wait(lock);
    LOGD_AS(kRoutine, "pthread_cond_wait ret [%d]\n", 0);
  }
  lock.unlock();
  LOGD_AS(kRoutine, "start ssr thread done\n");
  return 0;
}

}  // namespace

int vekar_add_ssr_cb(const vekar_channel* channel, vekar_ssr_cb notify_ssr_cb, bool* added) {
  static constexpr char kRoutine[] = "vekar_add_ssr_cb";
  LOGD_AS(kRoutine, "Vekar add SSR callback: ch_name[%s], cb[%p]\n", channel->ch_name,
          reinterpret_cast<void*>(notify_ssr_cb));
  const bool entered = add_ssr_cb(notify_ssr_cb);
  if (added != nullptr) *added = entered;
  int ret = start_ssr_thread();
  if (ret != 0) LOGE_AS(kRoutine, "Vekar add SSR callback: failed to start SSR thread, ret[%d]\n", ret);
  LOGD_AS(kRoutine, "Vekar add SSR callback done: ch_name[%s], cb[%p]\n", channel->ch_name,
       reinterpret_cast<void*>(notify_ssr_cb));
  return ret;
}

void del_ssr_cb(vekar_ssr_cb notify_ssr_cb) {
  static constexpr char kRoutine[] = "del_ssr_cb";
  for (unsigned i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    if (g_ssr_cbs[i] == notify_ssr_cb) {
      g_ssr_cbs[i] = nullptr;
      LOGD_AS(kRoutine, "ssr cb deleted from entry %u!\n", i);
      --ssr_cb_num;
      return;
    }
  }
  LOGE_AS(kRoutine, "counter mismatch [%d]: could not find cb slot!\n", ssr_cb_num);
}

void wait_ssr_cb_returned(std::unique_lock<std::mutex>& ch_lock, vekar_ssr_cb notify_ssr_cb) {
  // The notification thread itself (a callback unregistering its own
  // channel) must not wait for its own call.
  if (notify_ssr_cb == nullptr) return;
  g_ssr_cb_done.wait(ch_lock, [&] {
    return g_running_cb != notify_ssr_cb || pthread_equal(g_running_cb_thread, pthread_self());
  });
}

void stop_ssr_thread() {
  static constexpr char kRoutine[] = "stop_ssr_thread";
  std::unique_lock<std::mutex> lock(g_ssr_thread_lock);
  // A callback that stops its own thread: the thread ends after the callbacks.
  const bool self = ssr_thread_started && pthread_equal(ssr_thread_id, pthread_self());
  lock.unlock();

  std::unique_lock<std::mutex> stop_lock(g_ssr_stop_lock, std::defer_lock);
  if (!self) stop_lock.lock();
  std::unique_lock<std::mutex> ch_lock(g_ch_lock);  // ssr_cb_num is read under it
  lock.lock();
  const int cbs = ssr_cb_num;
  ch_lock.unlock();
  if (!ssr_thread_started) {
    lock.unlock();
    LOGD_AS(kRoutine, "SSR thread not started, nothing left do\n");
    return;
  }
  if (cbs >= 1) {
    lock.unlock();
    LOGD_AS(kRoutine, "ssr_cb_num = %d > 0 , don't kill yet\n", cbs);
    return;
  }
  if (ssr_thread_completed) {
    lock.unlock();
    LOGD_AS(kRoutine, "SSR thread already completed\n");
    return;
  }
  ssr_thread_stop = true;
  if (self) {
    lock.unlock();
    LOGD_AS(kRoutine, "SSR thread stops itself, no join\n");
    return;
  }
  const pthread_t tid = ssr_thread_id;
  g_join_pending = true;
  g_join_target = tid;
  const auto give_up_at = std::chrono::steady_clock::now() + kStopGiveUp;
  // Signal until the thread has ended; give up when a new callback has
  // withdrawn the stop and the thread keeps running.
  auto running = [&] { return ssr_thread_started && pthread_equal(ssr_thread_id, tid); };
  while (running()) {
    if (!ssr_thread_stop) {
      g_join_pending = false;
      lock.unlock();
      LOGD_AS(kRoutine, "SSR thread stop withdrawn, thread_id [0x%x]\n", id_for_log(tid));
      return;
    }
    if (g_notifying) {
      // Calling callbacks, which may wait for a lock our caller holds: the
      // thread ends by itself afterwards (and detaches), so do not wait.
      g_join_pending = false;
      lock.unlock();
      LOGD_AS(kRoutine, "SSR thread is calling callbacks and ends after them, thread_id [0x%x]\n", id_for_log(tid));
      return;
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      // The signal does not interrupt the wait: SIGUSR2 has been given another
      // disposition. The thread ends at the next link change and detaches.
      g_join_pending = false;
      lock.unlock();
      LOGE_AS(kRoutine, "SSR thread did not stop within [%d] ms (SIGUSR2 no longer interrupts it), thread_id [0x%x]\n",
           static_cast<int>(kStopGiveUp.count()), id_for_log(tid));
      return;
    }
    lock.unlock();
    int kr = pthread_kill(tid, SIGUSR2);
    LOGD_AS(kRoutine, "Kill ssr thread, thread_id [0x%x] ret [%d]\n", id_for_log(tid), kr);
    lock.lock();
    g_ssr_thread_cond.wait_for(lock, kStopResend, [&] { return !running(); });
  }
  lock.unlock();
  void* result = nullptr;
  int jr = pthread_join(tid, &result);
  lock.lock();
  g_join_pending = false;
  const pthread_t after = ssr_thread_id;
  lock.unlock();
  LOGD_AS(kRoutine, "SSR thread joined, thread_id [0x%x] ret [%d]\n", id_for_log(after), jr);
  if (result != nullptr) LOGD_AS(kRoutine, "SSR killed thread out message: [%s]\n", static_cast<const char*>(result));
}

void vekar_notify_ssr_cb() {
  static constexpr char kRoutine[] = "vekar_notify_ssr_cb";
  __atomic_store_n(&is_ssr_detected, 1, __ATOMIC_SEQ_CST);
  LOGD_AS(kRoutine, "SSR callback notified.\n");
}

}  // namespace vekar
