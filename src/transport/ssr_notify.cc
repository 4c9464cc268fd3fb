// Restart notification: the callback table and the notification thread.
//
// The thread blocks in the driver's link-state wait and, when the link goes
// down, calls every callback once and ends. Callbacks run without g_ch_lock
// held (each entry is read under the lock and called after it is released),
// so a callback may unregister or register channels. Besides the named
// flags, g_ssr_thread_lock guards three of the thread's own:
//   notifying    the thread has seen the link go down and is calling the
//                callbacks, so a callback added now would go unwatched;
//   rearm        a callback was added while it was notifying: wait again
//                instead of ending;
//   join_target  the thread a stop_ssr_thread call is about to join; a
//                thread nobody joins detaches itself when it ends.
// A registration that finds a stop in progress withdraws it, so the thread
// keeps watching for the new callback. Stoppers are serialised; a stopper
// repeats its signal until the thread ends, since a signal that arrives
// while the thread is outside the blocking command interrupts nothing. A
// stopper does not wait for a thread that is calling callbacks (they may wait
// for a lock the stopper's caller holds): that thread ends after them.
#define LOG_TAG "vekarlib"

#include "transport/ssr_notify.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "common/log.h"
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
constexpr long kStopResendNs = 20 * 1000 * 1000;  // a stop signal is repeated this often

// Guarded by g_ssr_thread_lock (see the top of the file).
bool g_notifying = false;
bool g_rearm = false;
bool g_join_pending = false;
pthread_t g_join_target{};
// Serialises stop_ssr_thread callers, so that one thread is joined once.
std::mutex g_ssr_stop_lock;

unsigned int id_for_log(pthread_t id) { return static_cast<unsigned int>(id); }

void add_ssr_cb(vekar_ssr_cb cb) {
  if (ssr_cb_num >= VEKAR_MAX_SSR_CBS) {
    LOGE("too many callbacks already registered.\n");
    return;
  }
  for (vekar_ssr_cb entry : g_ssr_cbs) {
    if (entry == cb) {
      LOGD("ssr cb already exist!\n");
      return;
    }
  }
  for (unsigned i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    if (g_ssr_cbs[i] == nullptr) {
      g_ssr_cbs[i] = cb;
      ++ssr_cb_num;
      LOGD("ssr cb added at entry %u!\n", i);
      return;
    }
  }
  LOGE("counter mismatch [%d]: could not find an empty slot!\n", ssr_cb_num);
}

void call_all_ssr_cb() {
  for (int i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    vekar_ssr_cb cb;
    {
      std::lock_guard<std::mutex> lock(g_ch_lock);
      cb = g_ssr_cbs[i];
    }
    if (cb == nullptr) continue;
    LOGD("call ssr cb #%d by pthread id [0x%x].\n", i, thread_id_for_log());
    cb();
  }
}

void* notify_ssr_thread(void*) {
  // The thread inherits the signal mask of the registering thread; the stop
  // signal must reach it whatever that thread blocks.
  sigset_t stop_signal;
  sigemptyset(&stop_signal);
  sigaddset(&stop_signal, SIGUSR2);
  pthread_sigmask(SIG_UNBLOCK, &stop_signal, nullptr);

  pthread_mutex_lock(&g_ssr_thread_lock);
  ssr_thread_started = true;
  pthread_cond_broadcast(&g_ssr_thread_cond);
  pthread_mutex_unlock(&g_ssr_thread_lock);
  LOGD("notify SSR thread started\n");

  for (;;) {
    int ret = vekar_check_link_up_state(true);
    while (ret >= 1) {
      LOGE("link is now up, no call to ssr callbacks, retry\n");
      ret = vekar_check_link_up_state(true);
    }
    pthread_mutex_lock(&g_ssr_thread_lock);
    if (ret == -EINTR && !ssr_thread_stop) {
      // Interrupted for a stop that a new callback has withdrawn since.
      pthread_mutex_unlock(&g_ssr_thread_lock);
      LOGD("stop withdrawn, wait for link change again\n");
      continue;
    }
    if (ret < 0) {
      LOGE("Failed to check link up, ret [%d]\n", ret);
    } else {
      g_notifying = true;
      pthread_mutex_unlock(&g_ssr_thread_lock);
      LOGD("link is down\n");
      call_all_ssr_cb();
      LOGD("link down was handled\n");
      pthread_mutex_lock(&g_ssr_thread_lock);
      g_notifying = false;
      if (g_rearm && !ssr_thread_stop) {
        g_rearm = false;
        pthread_mutex_unlock(&g_ssr_thread_lock);
        LOGD("callback added meanwhile, wait for link change again\n");
        continue;
      }
    }
    // Ending; still under g_ssr_thread_lock.
    g_rearm = false;
    ssr_thread_completed = true;
    ssr_thread_id = 0;
    ssr_thread_started = false;
    if (!(g_join_pending && pthread_equal(g_join_target, pthread_self()))) pthread_detach(pthread_self());
    pthread_cond_broadcast(&g_ssr_thread_cond);
    pthread_mutex_unlock(&g_ssr_thread_lock);
    return const_cast<char*>(kThreadExitMessage);
  }
}

// Starts the notification thread unless one is watching. g_ch_lock held.
int start_ssr_thread() {
  int r = pthread_mutex_lock(&g_ssr_thread_lock);
  if (r != 0) {
    LOGE("pthread_mutex_lock failed [%d]\n", r);
    return -r;
  }
  if (ssr_thread_started) {
    // A thread past its wait would end without seeing this callback, and one
    // being stopped would end too: keep it watching.
    if (g_notifying) g_rearm = true;
    ssr_thread_stop = false;
    pthread_mutex_unlock(&g_ssr_thread_lock);
    return 0;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = vekarlib_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the signal interrupts the blocking command
  if (int ret = sigaction(SIGUSR2, &sa, nullptr); ret != 0) {
    LOGE("sigaction failed, ret[%d]\n", ret);
    pthread_mutex_unlock(&g_ssr_thread_lock);
    return -EFAULT;
  }
  LOGD("main thread pid[0x%x]\n", thread_id_for_log());
  ssr_thread_stop = false;
  ssr_thread_completed = false;  // a thread that ended earlier must not block a later stop
  g_notifying = false;
  g_rearm = false;
  r = pthread_create(&ssr_thread_id, nullptr, notify_ssr_thread, nullptr);
  if (r != 0) {
    ssr_thread_id = 0;
    LOGE("failed to create SSR thread, ret[%d]\n", r);
    pthread_mutex_unlock(&g_ssr_thread_lock);
    return -r;
  }
  LOGD("Wait for SSR thread to run\n");
  while (!ssr_thread_started) {
    int w = pthread_cond_wait(&g_ssr_thread_cond, &g_ssr_thread_lock);
    LOGD("pthread_cond_wait ret [%d]\n", w);
  }
  pthread_mutex_unlock(&g_ssr_thread_lock);
  LOGD("start ssr thread done\n");
  return 0;
}

struct timespec realtime_after(long ns) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_nsec += ns;
  while (ts.tv_nsec >= 1000000000L) {
    ts.tv_nsec -= 1000000000L;
    ++ts.tv_sec;
  }
  return ts;
}

}  // namespace

int vekar_add_ssr_cb(const vekar_channel* channel, vekar_ssr_cb notify_ssr_cb) {
  LOGD("Vekar add SSR callback: ch_name[%s], cb[%p]\n", channel->ch_name, reinterpret_cast<void*>(notify_ssr_cb));
  add_ssr_cb(notify_ssr_cb);
  int ret = start_ssr_thread();
  if (ret != 0) LOGE("Vekar add SSR callback: failed to start SSR thread, ret[%d]\n", ret);
  LOGD("Vekar add SSR callback done: ch_name[%s], cb[%p]\n", channel->ch_name,
       reinterpret_cast<void*>(notify_ssr_cb));
  return ret;
}

void del_ssr_cb(vekar_ssr_cb notify_ssr_cb) {
  for (unsigned i = 0; i < VEKAR_MAX_SSR_CBS; ++i) {
    if (g_ssr_cbs[i] == notify_ssr_cb) {
      g_ssr_cbs[i] = nullptr;
      LOGD("ssr cb deleted from entry %u!\n", i);
      --ssr_cb_num;
      return;
    }
  }
  LOGE("counter mismatch [%d]: could not find cb slot!\n", ssr_cb_num);
}

void stop_ssr_thread() {
  // A callback that stops its own thread: the thread ends after the callbacks.
  pthread_mutex_lock(&g_ssr_thread_lock);
  const bool self = ssr_thread_started && pthread_equal(ssr_thread_id, pthread_self());
  pthread_mutex_unlock(&g_ssr_thread_lock);

  std::unique_lock<std::mutex> stop_lock(g_ssr_stop_lock, std::defer_lock);
  if (!self) stop_lock.lock();
  std::unique_lock<std::mutex> ch_lock(g_ch_lock);  // ssr_cb_num is read under it
  pthread_mutex_lock(&g_ssr_thread_lock);
  const int cbs = ssr_cb_num;
  ch_lock.unlock();
  if (!ssr_thread_started) {
    pthread_mutex_unlock(&g_ssr_thread_lock);
    LOGD("SSR thread not started, nothing left do\n");
    return;
  }
  if (cbs >= 1) {
    pthread_mutex_unlock(&g_ssr_thread_lock);
    LOGD("ssr_cb_num = %d > 0 , don't kill yet\n", cbs);
    return;
  }
  if (ssr_thread_completed) {
    pthread_mutex_unlock(&g_ssr_thread_lock);
    LOGD("SSR thread already completed\n");
    return;
  }
  ssr_thread_stop = true;
  if (self) {
    pthread_mutex_unlock(&g_ssr_thread_lock);
    LOGD("SSR thread stops itself, no join\n");
    return;
  }
  const pthread_t tid = ssr_thread_id;
  g_join_pending = true;
  g_join_target = tid;
  // Signal until the thread has ended; give up when a new callback has
  // withdrawn the stop and the thread keeps running.
  while (ssr_thread_started && pthread_equal(ssr_thread_id, tid)) {
    if (!ssr_thread_stop) {
      g_join_pending = false;
      pthread_mutex_unlock(&g_ssr_thread_lock);
      LOGD("SSR thread stop withdrawn, thread_id [0x%x]\n", id_for_log(tid));
      return;
    }
    if (g_notifying) {
      // Calling callbacks, which may wait for a lock our caller holds: the
      // thread ends by itself afterwards (and detaches), so do not wait.
      g_join_pending = false;
      pthread_mutex_unlock(&g_ssr_thread_lock);
      LOGD("SSR thread is calling callbacks and ends after them, thread_id [0x%x]\n", id_for_log(tid));
      return;
    }
    pthread_mutex_unlock(&g_ssr_thread_lock);
    int kr = pthread_kill(tid, SIGUSR2);
    LOGD("Kill ssr thread, thread_id [0x%x] ret [%d]\n", id_for_log(tid), kr);
    pthread_mutex_lock(&g_ssr_thread_lock);
    if (!(ssr_thread_started && pthread_equal(ssr_thread_id, tid))) break;
    struct timespec until = realtime_after(kStopResendNs);
    pthread_cond_timedwait(&g_ssr_thread_cond, &g_ssr_thread_lock, &until);
  }
  pthread_mutex_unlock(&g_ssr_thread_lock);
  void* result = nullptr;
  int jr = pthread_join(tid, &result);
  pthread_mutex_lock(&g_ssr_thread_lock);
  g_join_pending = false;
  const pthread_t after = ssr_thread_id;
  pthread_mutex_unlock(&g_ssr_thread_lock);
  LOGD("SSR thread joined, thread_id [0x%x] ret [%d]\n", id_for_log(after), jr);
  if (result != nullptr) LOGD("SSR killed thread out message: [%s]\n", static_cast<const char*>(result));
}

void vekar_notify_ssr_cb() {
  __atomic_store_n(&is_ssr_detected, 1, __ATOMIC_SEQ_CST);
  LOGD("SSR callback notified.\n");
}

}  // namespace vekar
