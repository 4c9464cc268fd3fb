// Restart notification: the callback table, the notification thread's life
// (start, one link-down, stop and join) and callbacks that change channels.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "log_matchers.h"
#include "transport/channels.h"
#include "transport/ssr_notify.h"
#include "transport/ssr_thread_test_access.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

using namespace std::chrono;
using vekar_test::HasLog;
constexpr const char* kTag = "vekarlib";

bool thread_running() {
  return vekar::ssr_test_access::thread_started();
}

int cb_count() {
  return vekar::ssr_test_access::callback_count();
}

using vekar_test::wait_until;

std::atomic<int> g_calls_a{0}, g_calls_b{0}, g_calls_c{0};
void cb_a() { ++g_calls_a; }
void cb_b() { ++g_calls_b; }
void cb_c() { ++g_calls_c; }

vekar_client* register_client(const char* name, vekar_ssr_cb cb) {
  vekar_client_info info{name, cb};
  return vekar_register_client(&info);
}

// Waits until the notification thread is blocked in its link-state wait (a
// link change before that would not count as a change for it).
void wait_watching() {
  const std::string entry = "[vekar_check_link_up_state] Vekar check for link up: wait[1], event_id[100]\n";
  static size_t seen = 0;
  ASSERT_TRUE(wait_until([&] { return vekar_test::find_logs(kTag, entry).size() > seen; }));
  seen = vekar_test::find_logs(kTag, entry).size();
  ASSERT_TRUE(wait_until([] { return emu::link_state_waiters() > 0; }));
}

// Restarts the SP and waits until the notification thread has handled it.
void restart_and_wait_handled() {
  wait_watching();
  size_t before = vekar_test::find_logs(kTag, "[notify_ssr_thread] link down was handled\n").size();
  emu::restart_sp();
  ASSERT_TRUE(wait_until([&] {
    return vekar_test::find_logs(kTag, "[notify_ssr_thread] link down was handled\n").size() > before;
  }));
  ASSERT_TRUE(wait_until([] { return !thread_running(); }));
  ASSERT_TRUE(emu::wait_booted(seconds(5)));
}

TEST(SsrCallbacks, ChannelsSharingACallbackShareAnEntry) {
  vekar_client* c1 = register_client("sp_echo", cb_a);
  vekar_client* c2 = register_client("other", cb_a);
  ASSERT_NE(c1, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(cb_count(), 1);
  EXPECT_EQ(vekar::ssr_test_access::callbacks()[0], &cb_a);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[add_ssr_cb] ssr cb added at entry 0!\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[add_ssr_cb] ssr cb already exist!\n"));
  EXPECT_TRUE(thread_running());
  EXPECT_EQ(vekar_unregister_client(c1), 0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[del_ssr_cb] ssr cb deleted from entry 0!\n"));
  EXPECT_EQ(cb_count(), 0);
  EXPECT_EQ(vekar_unregister_client(c2), 0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[del_ssr_cb] counter mismatch [0]: could not find cb slot!\n"));
  EXPECT_FALSE(thread_running());
}

template <int N>
void numbered_cb() {}

template <int... N>
std::vector<vekar_ssr_cb> numbered_cbs(std::integer_sequence<int, N...>) {
  return {&numbered_cb<N>...};
}

TEST(SsrCallbacks, ThirtyThirdDistinctCallbackIsLoggedAndItsChannelRegisters) {
  auto cbs = numbered_cbs(std::make_integer_sequence<int, 33>());
  vekar_channel holder{};
  strcpy(holder.ch_name, "holder");
  {
    std::lock_guard<vekar::mutex> lock(vekar::g_ch_lock);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(vekar::vekar_add_ssr_cb(&holder, cbs[i]), 0);
  }
  EXPECT_EQ(cb_count(), 32);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[add_ssr_cb] ssr cb added at entry 31!\n"));
  vekar_client* client = register_client("sp_echo", cbs[32]);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[add_ssr_cb] too many callbacks already registered.\n"));
  EXPECT_EQ(cb_count(), 32);
  uint8_t b[1] = {7}, r[1];
  EXPECT_EQ(vekar_client_send_message_sync(client, b, 1, r, 1, 500), 1);
  EXPECT_EQ(vekar_unregister_client(client), 0);
  {
    std::lock_guard<vekar::mutex> lock(vekar::g_ch_lock);
    for (int i = 0; i < 32; ++i) vekar::del_ssr_cb(cbs[i]);
  }
  vekar::stop_ssr_thread();
  EXPECT_FALSE(thread_running());
}

TEST(SsrThread, UpAnswerCallsNothingAndTheThreadWaitsAgain) {
  emu::set_link_up(false);
  vekar_client* client = register_client("sp_echo", cb_a);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(thread_running());
  wait_watching();
  emu::set_link_up(true);
  ASSERT_TRUE(wait_until([] {
    return !vekar_test::find_logs(kTag, "[notify_ssr_thread] link is now up, no call to ssr callbacks, retry\n",
                                  ANDROID_LOG_ERROR).empty();
  }));
  wait_watching();
  EXPECT_EQ(g_calls_a.load(), 0);
  EXPECT_TRUE(thread_running());
  emu::set_link_up(false);
  ASSERT_TRUE(wait_until([] { return g_calls_a.load() == 1; }));
  ASSERT_TRUE(wait_until([] { return !thread_running(); }));
  emu::set_link_up(true);
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

TEST(SsrThread, OneLinkDownCallsEachCallbackOnceThenNoThreadUntilTheNextCallback) {
  vekar_client* a = register_client("sp_echo", cb_a);
  vekar_client* b = register_client("chan_b", cb_b);
  vekar_client* plain = register_client("chan_plain", nullptr);
  ASSERT_TRUE(a && b && plain);
  restart_and_wait_handled();
  EXPECT_EQ(g_calls_a.load(), 1);
  EXPECT_EQ(g_calls_b.load(), 1);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[notify_ssr_thread] link is down\n"));
  EXPECT_EQ(vekar_test::count_logs_containing("[call_all_ssr_cb] call ssr cb #0 by pthread id [0x"), 1u);
  EXPECT_EQ(vekar_test::count_logs_containing("[call_all_ssr_cb] call ssr cb #1 by pthread id [0x"), 1u);

  // Nobody watches now: a second restart calls nothing.
  ASSERT_FALSE(thread_running());
  emu::restart_sp();
  ASSERT_TRUE(emu::wait_booted(seconds(5)));
  EXPECT_EQ(g_calls_a.load(), 1);
  vekar_client* plain2 = register_client("chan_plain2", nullptr);
  EXPECT_FALSE(thread_running());  // a registration without a callback starts none

  vekar_client* c = register_client("chan_c", cb_c);
  ASSERT_TRUE(thread_running());
  restart_and_wait_handled();
  EXPECT_EQ(g_calls_a.load(), 2);
  EXPECT_EQ(g_calls_b.load(), 2);
  EXPECT_EQ(g_calls_c.load(), 1);
  for (auto* cl : {a, b, plain, plain2, c}) EXPECT_EQ(vekar_unregister_client(cl), 0);
  EXPECT_FALSE(HasLog(ANDROID_LOG_DEBUG, kTag, "[stop_ssr_thread] SSR thread already completed\n"));
}

TEST(SsrThread, UnregisteringTheLastCallbackStopsAndJoins) {
  vekar_client* a = register_client("sp_echo", cb_a);
  vekar_client* b = register_client("chan_b", cb_b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(vekar_unregister_client(a), 0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[stop_ssr_thread] ssr_cb_num = 1 > 0 , don't kill yet\n"));
  EXPECT_TRUE(thread_running());
  auto t0 = steady_clock::now();
  EXPECT_EQ(vekar_unregister_client(b), 0);
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
  EXPECT_FALSE(thread_running());
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[stop_ssr_thread] SSR thread joined, thread_id [0x0] ret [0]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[stop_ssr_thread] SSR killed thread out message: [exit notify SSR thread]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[notify_ssr_thread] Failed to check link up, ret [-4]\n"));
  EXPECT_EQ(g_calls_a.load() + g_calls_b.load(), 0);
  // Nothing left to stop.
  vekar::stop_ssr_thread();
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[stop_ssr_thread] SSR thread not started, nothing left do\n"));
}

TEST(SsrThread, ThreadThatEndedByItselfDoesNotBlockLaterStops) {
  vekar_client* a = register_client("sp_echo", cb_a);
  ASSERT_NE(a, nullptr);
  restart_and_wait_handled();
  EXPECT_TRUE(vekar::ssr_test_access::thread_state().completed);
  vekar_client* b = register_client("chan_b", cb_b);
  ASSERT_TRUE(thread_running());
  EXPECT_EQ(vekar_unregister_client(a), 0);
  EXPECT_EQ(vekar_unregister_client(b), 0);
  EXPECT_FALSE(thread_running());
  EXPECT_NO_LOG(kTag, "[stop_ssr_thread] SSR thread already completed\n");
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[stop_ssr_thread] SSR thread joined, thread_id [0x0] ret [0]\n"));
}

vekar_client* g_self_client = nullptr;
std::atomic<int> g_self_calls{0};
void cb_unregister_self() {
  EXPECT_EQ(vekar_unregister_client(g_self_client), 0);
  g_self_client = nullptr;
  ++g_self_calls;
}

TEST(SsrCallbacksThatChangeChannels, UnregisteringTheLastChannelFromTheCallback) {
  g_self_client = register_client("sp_echo", cb_unregister_self);
  ASSERT_NE(g_self_client, nullptr);
  restart_and_wait_handled();
  EXPECT_EQ(g_self_calls.load(), 1);
  EXPECT_EQ(cb_count(), 0);
  EXPECT_FALSE(emu::is_registered("sp_echo"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[stop_ssr_thread] SSR thread stops itself, no join\n"));
  std::lock_guard<vekar::mutex> lock(vekar::g_ch_lock);
  for (auto* ch : vekar::g_channels) EXPECT_EQ(ch, nullptr);
}

TEST(SsrCallbacksThatChangeChannels, UnregisteringItsOwnChannelWhileOthersRemain) {
  g_self_client = register_client("sp_echo", cb_unregister_self);
  vekar_client* other = register_client("chan_b", cb_b);
  ASSERT_TRUE(g_self_client && other);
  restart_and_wait_handled();
  EXPECT_EQ(g_self_calls.load(), 1);
  EXPECT_EQ(g_calls_b.load(), 1);
  EXPECT_EQ(cb_count(), 1);
  EXPECT_EQ(vekar_unregister_client(other), 0);
  EXPECT_FALSE(thread_running());
}

vekar_client* g_cycled_client = nullptr;
std::atomic<int> g_cycle_calls{0};
void cb_reregister() {
  // Drops the channel and registers it again, as a client that reconnects
  // after a restart does.
  EXPECT_EQ(vekar_unregister_client(g_cycled_client), 0);
  vekar_client_info info{"sp_echo", cb_reregister};
  g_cycled_client = vekar_register_client(&info);
  EXPECT_NE(g_cycled_client, nullptr);
  ++g_cycle_calls;
}

TEST(SsrCallbacksThatChangeChannels, ReRegisteringFromTheCallbackKeepsTheThreadWatching) {
  vekar_client_info info{"sp_echo", cb_reregister};
  g_cycled_client = vekar_register_client(&info);
  ASSERT_NE(g_cycled_client, nullptr);
  for (int round = 1; round <= 3; ++round) {
    wait_watching();
    emu::restart_sp();
    ASSERT_TRUE(wait_until([&] { return g_cycle_calls.load() == round; })) << "round " << round;
    ASSERT_TRUE(emu::wait_booted(seconds(5)));
  }
  wait_watching();  // still watching after the last round
  EXPECT_TRUE(thread_running());
  EXPECT_EQ(vekar_unregister_client(g_cycled_client), 0);
  EXPECT_TRUE(wait_until([] { return !thread_running(); }));
}

std::mutex g_held;
std::atomic<bool> g_in_blocking_cb{false};
vekar_client* g_blocking_client = nullptr;
void cb_releases_itself_then_takes_lock() {
  EXPECT_EQ(vekar_unregister_client(g_blocking_client), 0);
  g_in_blocking_cb = true;
  std::lock_guard<std::mutex> lock(g_held);
}

// The thread is still calling a callback (one that has already dropped its own
// channel) when the last other channel goes: the stop does not wait for it.
TEST(SsrCallbacksThatChangeChannels, StopDoesNotWaitForACallbackBlockedOnTheCallersLock) {
  g_blocking_client = register_client("sp_echo", cb_releases_itself_then_takes_lock);
  vekar_client* last = register_client("chan_b", cb_b);
  ASSERT_TRUE(g_blocking_client && last);
  {
    std::lock_guard<std::mutex> lock(g_held);  // as a caller holding its own lock across unregistration
    wait_watching();
    emu::restart_sp();
    ASSERT_TRUE(wait_until([] { return g_in_blocking_cb.load(); }));
    auto done = std::async(std::launch::async, [&] { return vekar_unregister_client(last); });
    ASSERT_EQ(done.wait_for(seconds(3)), std::future_status::ready) << "stop waited for the blocked callback";
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(vekar_test::count_logs_containing("[stop_ssr_thread] SSR thread is calling callbacks and ends after them"),
              1u);
  }
  EXPECT_TRUE(wait_until([] { return !thread_running(); }));
  EXPECT_EQ(g_calls_b.load(), 0);  // unregistered before its turn came
}

// Unregistration on another thread while the channel's callback runs returns
// only after the callback has returned.
std::atomic<bool> g_cb_entered{false}, g_cb_returned{false}, g_unregister_returned{false};
void cb_slow() {
  g_cb_entered = true;
  // Give an unregistration that does not wait every chance to return first.
  wait_until([] { return g_unregister_returned.load(); }, milliseconds(300));
  g_cb_returned = true;
}

TEST(SsrCallbacksThatChangeChannels, UnregistrationReturnsOnlyAfterItsCallbackReturned) {
  vekar_client* slow = register_client("sp_echo", cb_slow);
  vekar_client* other = register_client("chan_b", cb_b);
  ASSERT_TRUE(slow && other);
  wait_watching();
  emu::restart_sp();
  ASSERT_TRUE(wait_until([] { return g_cb_entered.load(); }));
  EXPECT_EQ(vekar_unregister_client(slow), 0);
  const bool returned_first = g_cb_returned.load();
  g_unregister_returned = true;
  EXPECT_TRUE(returned_first) << "unregistration returned while its callback was running";
  EXPECT_TRUE(wait_until([] { return g_calls_b.load() == 1; }));
  EXPECT_EQ(vekar_unregister_client(other), 0);
  EXPECT_TRUE(wait_until([] { return !thread_running(); }));
}

// A callback that moves channels around during the calls of one link-down:
// the channel that keeps its registration throughout still hears of that
// link-down once.
std::atomic<int> g_twice_calls{0};
void cb_twice() { ++g_twice_calls; }
void cb_filler() {}
vekar_client* g_moved = nullptr;
std::vector<vekar_client*> g_shuffled;
void cb_shuffle() {
  // cb_twice has been called already (entry 0). Dropping `g_moved` clears
  // that entry; the filler takes it, and registering `g_moved` again enters
  // cb_twice after this callback's entry.
  EXPECT_EQ(vekar_unregister_client(g_moved), 0);
  g_shuffled.push_back(register_client("filler", cb_filler));
  g_moved = register_client("moved", cb_twice);
  EXPECT_NE(g_moved, nullptr);
}

TEST(SsrCallbacksThatChangeChannels, EachCallbackRunsOncePerLinkDown) {
  vekar_client* steady = register_client("steady", cb_twice);
  g_moved = register_client("moved", cb_twice);
  vekar_client* shuffler = register_client("shuffler", cb_shuffle);
  ASSERT_TRUE(steady && g_moved && shuffler);
  ASSERT_EQ(vekar::ssr_test_access::callbacks()[0], &cb_twice);
  ASSERT_EQ(vekar::ssr_test_access::callbacks()[1], &cb_shuffle);
  wait_watching();
  emu::restart_sp();
  // The thread watches on afterwards for the callbacks entered meanwhile.
  ASSERT_TRUE(wait_until(
      [] { return !vekar_test::find_logs(kTag, "[notify_ssr_thread] link down was handled\n").empty(); }));
  EXPECT_EQ(vekar::ssr_test_access::callbacks()[0], &cb_filler);
  EXPECT_EQ(vekar::ssr_test_access::callbacks()[2], &cb_twice);
  EXPECT_EQ(g_twice_calls.load(), 1);
  EXPECT_TRUE(thread_running());
  for (auto* c : {steady, g_moved, shuffler, g_shuffled.at(0)}) EXPECT_EQ(vekar_unregister_client(c), 0);
  EXPECT_FALSE(thread_running());
}

TEST(SsrThread, StopSignalThatMissesTheBlockingCommandStillEndsTheThread) {
  // Frequent wake-ups make the thread pass through the driver outside its
  // blocking wait now and then; a stop signal that lands there interrupts
  // nothing, and the thread blocks again until its next wake-up.
  std::atomic<bool> spam{true};
  std::thread waker([&] {
    while (spam) {
      emu::attach_echo_app("wake_up");
      std::this_thread::sleep_for(microseconds(100));
    }
  });
  for (int round = 0; round < 150; ++round) {
    vekar_client* client = register_client("sp_echo", cb_a);
    ASSERT_NE(client, nullptr);
    std::this_thread::sleep_for(microseconds(100 * (round % 7)));
    auto done = std::async(std::launch::async, [&] { return vekar_unregister_client(client); });
    if (done.wait_for(seconds(3)) != std::future_status::ready) {
      spam = false;
      emu::restart_sp();  // releases the thread so that the test can end
      waker.join();
      FAIL() << "stop did not end the thread in round " << round;
    }
    EXPECT_EQ(done.get(), 0);
    ASSERT_FALSE(thread_running());
  }
  spam = false;
  waker.join();
  EXPECT_EQ(g_calls_a.load(), 0);
}

TEST(SsrThread, RegisteringThreadThatBlocksTheSignalDoesNotMakeTheThreadUnstoppable) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
  vekar_client* client = register_client("sp_echo", cb_a);
  ASSERT_NE(client, nullptr);
  auto done = std::async(std::launch::async, [&] { return vekar_unregister_client(client); });
  ASSERT_EQ(done.wait_for(seconds(3)), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_FALSE(thread_running());
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// A process that takes SIGUSR2 over after the library (a handler that restarts
// system calls, or the signal ignored): the stop cannot interrupt the thread's
// wait. The last unregistration gives up after a few seconds with an error
// message, and the thread ends by itself at the next link change.
void restarting_handler(int) {}

void expect_stop_gives_up(void (*handler)(int), int flags) {
  const char* gave_up =
      "[stop_ssr_thread] SSR thread did not stop within [3000] ms (SIGUSR2 no longer interrupts it), thread_id [0x";
  const size_t gave_up_before = vekar_test::count_logs_containing(gave_up);
  vekar_client* client = register_client("sp_echo", cb_a);
  ASSERT_NE(client, nullptr);
  wait_watching();
  struct sigaction replacement;
  memset(&replacement, 0, sizeof(replacement));
  replacement.sa_handler = handler;
  replacement.sa_flags = flags;
  sigemptyset(&replacement.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &replacement, nullptr), 0);
  auto done = std::async(std::launch::async, [&] { return vekar_unregister_client(client); });
  if (done.wait_for(seconds(20)) != std::future_status::ready) {
    fprintf(stderr, "the last unregistration never returned\n");
    _exit(1);  // the thread cannot be released: end the test process now
  }
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(vekar_test::count_logs_containing(gave_up), gave_up_before + 1);
  EXPECT_TRUE(thread_running());
  emu::set_link_up(false);
  ASSERT_TRUE(wait_until([] { return !thread_running(); }));
  emu::set_link_up(true);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[notify_ssr_thread] stop requested, link state [0]\n"));
  EXPECT_EQ(g_calls_a.load(), 0);

  // The next thread's start puts the library's handler back; stops work again.
  vekar_client* again = register_client("sp_echo", cb_b);
  ASSERT_NE(again, nullptr);
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &vekarlib_signal_handler);
  EXPECT_EQ(vekar_unregister_client(again), 0);
  EXPECT_FALSE(thread_running());
}

TEST(SsrThread, StopGivesUpWhenSigusr2RestartsSystemCalls) { expect_stop_gives_up(restarting_handler, SA_RESTART); }

TEST(SsrThread, StopGivesUpWhenSigusr2IsIgnored) { expect_stop_gives_up(SIG_IGN, 0); }

TEST(SsrThread, LibraryCallbackSetsTheDetectedFlag) {
  vekar_client* client = register_client("sp_echo", vekar::vekar_notify_ssr_cb);
  ASSERT_NE(client, nullptr);
  __atomic_store_n(&is_ssr_detected, 0, __ATOMIC_SEQ_CST);
  restart_and_wait_handled();
  EXPECT_EQ(__atomic_load_n(&is_ssr_detected, __ATOMIC_SEQ_CST), 1);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_notify_ssr_cb] SSR callback notified.\n"));
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

TEST(SsrThread, StartLogsAndWaitsUntilTheThreadRuns) {
  vekar_client* client = register_client("sp_echo", cb_a);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(thread_running());  // already when registration returns
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[start_ssr_thread] Wait for SSR thread to run\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[start_ssr_thread] start ssr thread done\n"));
  // The thread logs its start after it has let the registration go on.
  EXPECT_TRUE(wait_until([] {
    return !vekar_test::find_logs(kTag, "[notify_ssr_thread] notify SSR thread started\n").empty();
  }));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[notify_ssr_thread] notify SSR thread started\n"));
  EXPECT_EQ(vekar_test::count_logs_containing("[vekar_add_ssr_cb] Vekar add SSR callback done: ch_name[sp_echo], cb[0x"),
            1u);
  struct sigaction sa;
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, &vekarlib_signal_handler);
  EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

// A restart asked for the moment the first registration with a callback has
// returned (before the new thread's first link-state wait can have reached
// the driver) still reaches the callback, once. Repeated: the window is short.
TEST(SsrThread, RestartRightAfterTheFirstRegistrationReachesItsCallbackOnce) {
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const int before = g_calls_a.load();
    vekar_client* client = register_client("sp_echo", cb_a);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(vekar_restart_sp_subsystem(), 0);
    ASSERT_TRUE(wait_until([&] { return g_calls_a.load() > before; }));
    // One link-down ends the thread: nothing can call the callback again.
    ASSERT_TRUE(wait_until([] { return !thread_running(); }));
    EXPECT_EQ(g_calls_a.load(), before + 1);
    EXPECT_EQ(vekar_unregister_client(client), 0);
    ASSERT_TRUE(emu::wait_booted(seconds(5)));
  }
}

}  // namespace
