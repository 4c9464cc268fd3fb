// Link-state query, its interruption rules, SSR enable and SP restart.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "emu/control.h"
#include "log_matchers.h"
#include "signals.h"
#include "transport/driver.h"
#include "transport/link_state.h"
#include "transport/ssr_thread_test_access.h"
#include "vekar.h"
#include "wait_until.h"
#include "vekar/vekar_driver.h"

namespace {

using namespace std::chrono;
using vekar::vekar_check_link_up_state;
using vekar_test::HasLog;

// Steers the emulated link and checks what vekar_check_link_up_state answers: 1 for up, 0 for down
// or a negated errno. A waiting call blocks in the driver, so a second thread runs either the call
// or the link change, and emu::link_state_waiters shows when the wait has begun. The count of
// logged link-state commands tells whether an interrupted wait was tried again, which a stop
// request turns off.
constexpr const char* kTag = "vekarlib";
constexpr uint32_t kLinkState = VEKAR_IOCTL_LINK_STATE;

// SIGUSR2 would by default end the process; a handler that does nothing is enough to let a signal
// interrupt a blocked call instead.
void noop_handler(int) {}

void install_interrupting_handler() { ASSERT_EQ(vekar_test::install_interrupting_sigusr2(noop_handler), 0); }

TEST(LinkState, ImmediateQueryReportsTheEmulatorState) {
  EXPECT_TRUE(vekar_is_sp_subsystem_link_up());
  emu::set_link_up(false);
  EXPECT_FALSE(vekar_is_sp_subsystem_link_up());
  EXPECT_EQ(vekar_check_link_up_state(false), 0);
  emu::set_link_up(true);
  EXPECT_EQ(vekar_check_link_up_state(false), 1);

  auto log = emu::command_log(kLinkState);
  ASSERT_FALSE(log.empty());
  vekar::vekar_link_state_cmd sent;
  ASSERT_EQ(log[0].payload.size(), sizeof(sent));
  memcpy(&sent, log[0].payload.data(), sizeof(sent));
  EXPECT_EQ(sent.event_id, 100u);
  EXPECT_EQ(sent.wait, 0u);
  EXPECT_EQ(sent.reserved, 0u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_check_link_up_state] Vekar check for link up: wait[0], event_id[100]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_check_link_up_state] Vekar check for link up done - ret[1]\n"));
}

TEST(LinkState, WaitBlocksUntilTheLinkChanges) {
  emu::set_boot_delay(milliseconds(200));
  // 99 is not an answer the call can give here, so it marks a call that has not returned.
  std::atomic<int> answer{99};
  std::thread waiter([&] { answer = vekar_check_link_up_state(true); });
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::link_state_waiters() > 0; }));
  EXPECT_EQ(answer.load(), 99);  // blocked in the driver's wait
  emu::restart_sp();
  waiter.join();
  EXPECT_EQ(answer.load(), 0);  // down, although the SP boots again
  EXPECT_TRUE(emu::wait_booted(seconds(2)));
  EXPECT_TRUE(vekar_is_sp_subsystem_link_up());
}

TEST(LinkState, ImmediateQueryInterruptedReturnsAtOnce) {
  emu::fail_next(kLinkState, 1, EINTR);
  // Without wait an interruption is passed on after a single command; -EINTR is the -4 in the log
  // line.
  EXPECT_EQ(vekar_check_link_up_state(false), -EINTR);
  EXPECT_EQ(emu::command_log(kLinkState).size(), 1u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_check_link_up_state] Vekar check for link up interrupted - ioctl ret[-4], cmd ret[0], "
                     "wait[0]\n"));
}

TEST(LinkState, WaitRetriesInterruptionsUnlessStopIsRequested) {
  // Attempts one and two fail with EINTR and the third blocks until the changer lowers the link:
  // three commands, two retry lines. The link is set up first so that lowering it is a change.
  emu::fail_next(kLinkState, 2, EINTR);
  emu::set_link_up(true);
  std::thread changer([] {
    // The two interrupted attempts fail at once; the third blocks.
    EXPECT_TRUE(vekar_test::wait_until([] { return emu::link_state_waiters() > 0; }));
    emu::set_link_up(false);
  });
  EXPECT_EQ(vekar_check_link_up_state(true), 0);
  changer.join();
  EXPECT_EQ(emu::command_log(kLinkState).size(), 3u);
  EXPECT_EQ(vekar_test::find_logs(kTag, "[vekar_check_link_up_state] Vekar check for link up retry interrupted call").size(),
            2u);

  emu::clear_command_log();
  {
    // This has to follow the retry part, which a stop request would have ended at its first
    // interruption. No thread is left to change the link, so a retry now would have nothing to end
    // it.
    vekar::ssr_test_access::request_stop();
  }
  emu::fail_next(kLinkState, 1, EINTR);
  EXPECT_EQ(vekar_check_link_up_state(true), -EINTR);
  EXPECT_EQ(emu::command_log(kLinkState).size(), 1u);
}

TEST(LinkState, SignalInterruptsABlockedWait) {
  install_interrupting_handler();
  {
    vekar::ssr_test_access::request_stop();  // so the interruption is not retried
  }
  std::atomic<int> answer{99};
  std::atomic<bool> started{false};
  pthread_t tid;
  std::thread waiter([&] {
    // Stored before started is set, so the main thread reads tid only after it has been written.
    tid = pthread_self();
    started = true;
    answer = vekar_check_link_up_state(true);
  });
  ASSERT_TRUE(vekar_test::wait_until([&] { return started.load(); }));
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::link_state_waiters() > 0; }));
  // A signal that lands just before the thread enters the wait interrupts
  // nothing: repeat it until the wait has ended.
  while (answer.load() == 99) {
    pthread_kill(tid, SIGUSR2);
    std::this_thread::sleep_for(milliseconds(10));
  }
  waiter.join();
  EXPECT_EQ(answer.load(), -EINTR);
  auto log = emu::command_log(kLinkState);
  // One command with a driver result of -EINTR: the signal ended the wait itself, and the library
  // did not issue it again.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, -EINTR);
}

TEST(LinkState, OtherDriverErrorsAreReturnedAtOnce) {
  emu::fail_next(kLinkState, 1, EIO);
  EXPECT_EQ(vekar_check_link_up_state(true), -EIO);
  EXPECT_EQ(emu::command_log(kLinkState).size(), 1u);
}

TEST(LinkState, RestartTakesTheLinkDownAndBootsAgain) {
  // The delay keeps the link down long enough for the query right after the restart to see it;
  // with an instant boot the link might already be up.
  emu::set_boot_delay(milliseconds(100));
  const uint64_t boots = emu::boot_count();
  ASSERT_EQ(vekar_restart_sp_subsystem(), 0);
  EXPECT_FALSE(vekar_is_sp_subsystem_link_up());
  ASSERT_TRUE(emu::wait_booted(seconds(2)));
  EXPECT_TRUE(vekar_is_sp_subsystem_link_up());
  EXPECT_EQ(emu::boot_count(), boots + 1);
}

TEST(SignalHandler, LogsTheSignal) {
  // The handler is called directly, no signal is raised; the two signals get different messages,
  // with the Linux numbers 12 and 2.
  vekarlib_signal_handler(SIGUSR2);
  vekarlib_signal_handler(SIGINT);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekarlib_signal_handler] signal 12 detected - to cancel blocking I/O operation"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekarlib_signal_handler] Caught signal 2\n"));
}

}  // namespace
