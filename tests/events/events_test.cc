// SP events, the SSR setting and the wait for the SP link, through the utility
// device.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "emu/control.h"
#include "emu/sandbox.h"
#include "fd_limit.h"
#include "log_matchers.h"
#include "vekar.h"
#include "vekar/vekar_driver.h"
#include "wait_until.h"

namespace {

using namespace std::chrono;
using vekar_test::HasLog;

// Drives the library's event, SSR and link-wait calls against the emulated utility device and
// checks them by return value, log text and the command records the emulator kept. A test first
// sets the scene through the emulator's controls, such as a forced status, a failing command, a
// replaced node or a boot delay, then makes the call and reads the evidence back. Logs and records
// pile up within a test, so loops that count or index them clear them at the start of each pass.
// Where something must change during a call, a second thread does it and is joined before the test
// ends.
constexpr const char* kTag = "vekarlib";
constexpr uint32_t kWait = VEKAR_UTILS_WAIT_FOR_EVENT;
constexpr uint32_t kSignal = VEKAR_UTILS_SIGNAL_EVENT;
constexpr uint32_t kQuery = VEKAR_UTILS_IS_EVENT_SIGNALED;
constexpr uint32_t kSetSsr = VEKAR_UTILS_SET_SSR_STATE;

// Reads a 32-bit field in host byte order; memcpy keeps the read valid at any alignment. Nothing
// checks the bounds: the payload must hold at least 4 * index + 4 bytes, so 12 for index 2.
uint32_t word(const std::vector<uint8_t>& bytes, size_t index) {
  uint32_t w = 0;
  memcpy(&w, bytes.data() + 4 * index, sizeof(w));
  return w;
}

// Lets one table drive all three calls. The helpers code_of and routine_of treat whatever is not
// Wait or Signal as Query, so a new value needs a branch in both.
enum class Op { Wait, Signal, Query };

int run(Op op, uint32_t id) {
  switch (op) {
    case Op::Wait: return vekar_wait_for_event(id, 1);
    case Op::Signal: return vekar_signal_event(id);
    case Op::Query: return vekar_is_event_signaled(id);
  }
  return 0;
}

uint32_t code_of(Op op) { return op == Op::Wait ? kWait : op == Op::Signal ? kSignal : kQuery; }
const char* routine_of(Op op) {
  return op == Op::Wait ? "vekar_wait_for_event" : op == Op::Signal ? "vekar_signal_event" : "vekar_is_event_signaled";
}

TEST(Events, EveryStatusMapsToItsResultAndMessage) {
  struct Case {
    Op op;
    uint32_t status;
    int result;
    int prio;  // -1: no event message
    const char* status_name;
  };
  // The calls differ on two statuses: 0xAAAA gives 1 for a query but 0 for a wait or signal, and
  // 0xFFFF gives 0 for a query but -EFAULT for the others. Near misses such as 0xAAAB and 0xEEE3
  // must give -EFAULT and no event message.
  const Case cases[] = {
      {Op::Wait, 0xAAAA, 0, ANDROID_LOG_DEBUG, "EVENT_STATUS_SIGNALED"},
      {Op::Wait, 0xEEE1, -ETIMEDOUT, ANDROID_LOG_ERROR, "EVENT_STATUS_TIMEOUT"},
      {Op::Wait, 0xEEE2, -ECANCELED, ANDROID_LOG_ERROR, "EVENT_STATUS_ABORTED"},
      {Op::Wait, 0xFFFF, -EFAULT, ANDROID_LOG_ERROR, "EVENT_STATUS_NOT_SIGNALED"},
      {Op::Wait, 0x1234, -EFAULT, -1, nullptr},
      {Op::Wait, 0, -EFAULT, -1, nullptr},
      {Op::Signal, 0xAAAA, 0, ANDROID_LOG_DEBUG, "EVENT_STATUS_SIGNALED"},
      {Op::Signal, 0xEEE1, -ETIMEDOUT, ANDROID_LOG_ERROR, "EVENT_STATUS_TIMEOUT"},
      {Op::Signal, 0xEEE2, -ECANCELED, ANDROID_LOG_ERROR, "EVENT_STATUS_ABORTED"},
      {Op::Signal, 0xFFFF, -EFAULT, ANDROID_LOG_ERROR, "EVENT_STATUS_NOT_SIGNALED"},
      {Op::Signal, 0xAAAB, -EFAULT, -1, nullptr},
      {Op::Query, 0xAAAA, 1, ANDROID_LOG_DEBUG, "EVENT_STATUS_SIGNALED"},
      {Op::Query, 0xEEE1, -ETIMEDOUT, ANDROID_LOG_ERROR, "EVENT_STATUS_TIMEOUT"},
      {Op::Query, 0xEEE2, -ECANCELED, ANDROID_LOG_ERROR, "EVENT_STATUS_ABORTED"},
      {Op::Query, 0xFFFF, 0, ANDROID_LOG_ERROR, "EVENT_STATUS_NOT_SIGNALED"},
      {Op::Query, 0xEEE3, -EFAULT, -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(routine_of(c.op)) + " status " + std::to_string(c.status));
    vekar_platform::log_clear();
    // The override is tied to a command code, so it must name the command that run() is about to
    // send.
    emu::override_next_event_status(code_of(c.op), c.status);
    EXPECT_EQ(run(c.op, 1), c.result);
    // Searching for the bare event number catches an event line in whatever wording or priority it
    // was logged.
    if (c.prio < 0) {
      EXPECT_EQ(vekar_test::count_logs_containing("event [1]"), 0u) << vekar_test::dump_logs();
    } else {
      EXPECT_TRUE(HasLog(c.prio, kTag,
                         std::string("[") + routine_of(c.op) + "] event [1] [nvm_ready] " + c.status_name));
      EXPECT_EQ(vekar_test::count_logs_containing("event [1]"), 1u);
    }
  }
}

// The name only affects the log: numbers in the gap from 3 to 5, or far out like 1000, still reach
// the driver and become signalled there.
TEST(Events, NamesOfEventNumbersAndUnknownNumbersSentUnchanged) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "pil_called"},     {1, "nvm_ready"}, {2, "kiv_ready"},   {3, "unknown"},      {4, "unknown"},
      {5, "unknown"},        {6, "kiv_power_down"}, {7, "kiv_power_up"}, {8, "unknown"}, {1000, "unknown"},
  };
  for (const auto& [id, name] : cases) {
    SCOPED_TRACE(id);
    emu::clear_command_log();
    ASSERT_EQ(vekar_signal_event(id), 0);
    EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                       "[vekar_signal_event] event [" + std::to_string(id) + "] [" + name +
                           "] EVENT_STATUS_SIGNALED"));
    auto log = emu::command_log(kSignal);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].device, emu::Device::Utils);
    // Two words, event then status. The record holds what the library sent, so its status is 0
    // even though the call went on to log SIGNALED.
    ASSERT_EQ(log[0].payload.size(), 8u);
    EXPECT_EQ(word(log[0].payload, 0), id);
    EXPECT_EQ(word(log[0].payload, 1), 0u);  // status zero-filled
    EXPECT_TRUE(emu::event_signaled(id));
  }
}

TEST(Events, WaitRecordCarriesEventAndTimeoutUnchanged) {
  // Event 2 is not signalled here, so without a forced answer the wait would block on its huge
  // time-out.
  emu::override_next_event_status(kWait, 0xAAAA);
  ASSERT_EQ(vekar_wait_for_kiv_ready(0xFFFFFFFFu), 0);
  auto log = emu::command_log(kWait);
  ASSERT_EQ(log.size(), 1u);
  // A wait record has one word more than a signal record: the time-out sits at index 1 and moves
  // the status to index 2.
  ASSERT_EQ(log[0].payload.size(), 12u);
  EXPECT_EQ(word(log[0].payload, 0), 2u);
  EXPECT_EQ(word(log[0].payload, 1), 0xFFFFFFFFu);
  EXPECT_EQ(word(log[0].payload, 2), 0u);
}

TEST(Events, WrappersUseTheirEventNumbers) {
  struct Case {
    // A plain function pointer takes only lambdas without captures, which is why the wait
    // time-outs are fixed inside them; the unary plus below does the conversion.
    int (*fn)();
    uint32_t code;
    uint32_t id;
  };
  // A time-out of 0 keeps these from blocking on events nobody has signalled. Their results are
  // ignored, as only the record sent matters.
  auto wait_pil = [] { return vekar_wait_for_pil_called(0); };
  auto wait_nvm = [] { return vekar_wait_for_nvm_ready(0); };
  auto wait_kiv = [] { return vekar_wait_for_kiv_ready(0); };
  const Case cases[] = {
      {+wait_pil, kWait, 0},         {+wait_nvm, kWait, 1},          {+wait_kiv, kWait, 2},
      {vekar_signal_pil_called, kSignal, 0}, {vekar_signal_nvm_ready, kSignal, 1}, {vekar_signal_kiv_ready, kSignal, 2},
  };
  for (const auto& c : cases) {
    emu::clear_command_log();
    c.fn();
    // Read without a code filter, so a wrapper that sent a second command of another kind would
    // fail the size check.
    auto log = emu::command_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, c.code);
    EXPECT_EQ(word(log[0].payload, 0), c.id);
  }
}

// For a query, "not signalled" is an ordinary answer of 0, not a failure, although it is logged as
// an error. Signalling the same event turns the answer into 1.
TEST(Events, QueryOfUnsignalledEventIsZeroWithErrorMessage) {
  EXPECT_EQ(vekar_is_event_signaled(2), 0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_is_event_signaled] event [2] [kiv_ready] EVENT_STATUS_NOT_SIGNALED"));
  EXPECT_EQ(vekar_signal_kiv_ready(), 0);
  EXPECT_EQ(vekar_is_event_signaled(2), 1);
}

TEST(Events, WaitEndsWhenAnotherThreadSignals) {
  // The signal comes once the wait has blocked in the driver.
  std::thread signaller([] {
    // A signal sent before the wait had blocked would satisfy it on entry, and the wake-up of a
    // sleeping waiter would go untested.
    EXPECT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() > 0; }));
    EXPECT_EQ(vekar_signal_nvm_ready(), 0);
  });
  auto t0 = steady_clock::now();
  EXPECT_EQ(vekar_wait_for_nvm_ready(5), 0);
  auto waited = duration_cast<milliseconds>(steady_clock::now() - t0);
  signaller.join();
  EXPECT_LT(waited.count(), 4000);  // ended by the signal, not the 5 s time-out
}

TEST(Events, WaitTimesOutAndAbortedWaitIsCancelled) {
  // Time-outs are in seconds; 0 answers at once.
  EXPECT_EQ(vekar_wait_for_event(6, 0), -ETIMEDOUT);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_wait_for_event] event [6] [kiv_power_down] EVENT_STATUS_TIMEOUT"));
  auto t0 = steady_clock::now();
  EXPECT_EQ(vekar_wait_for_event(6, 1), -ETIMEDOUT);
  auto waited = duration_cast<milliseconds>(steady_clock::now() - t0);
  // The lower bound proves the unit: a 1 taken as milliseconds would end the wait far too early.
  // It sits 10 ms under a full second to allow for clock rounding.
  EXPECT_GE(waited.count(), 990);
  EXPECT_LT(waited.count(), 3000);

  std::thread aborter([] {
    // An abort that came before the wait had blocked could miss it, and the call would then run
    // its 10 s and return -ETIMEDOUT.
    EXPECT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() > 0; }));
    emu::abort_event_waits();
  });
  EXPECT_EQ(vekar_wait_for_event(7, 10), -ECANCELED);
  aborter.join();
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_wait_for_event] event [7] [kiv_power_up] EVENT_STATUS_ABORTED"));
}

TEST(Events, SpSignalsPilCalledAtEveryBootAndRestartClearsEvents) {
  // The boot before the test has already signalled event 0, and the restart must take that back.
  EXPECT_EQ(vekar_is_event_signaled(0), 1);
  ASSERT_EQ(vekar_signal_nvm_ready(), 0);
  // Stretches the boot so that the query straight after the restart still falls inside it and sees
  // event 0 cleared.
  emu::set_boot_delay(milliseconds(200));
  const auto t0 = steady_clock::now();  // the boot time runs from the restart
  emu::restart_sp();
  EXPECT_EQ(vekar_is_event_signaled(0), 0);  // booting
  EXPECT_EQ(vekar_wait_for_pil_called(5), 0);
  // The wait has to last through the 200 ms boot; 50 ms of slack covers timing differences.
  EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 150);
  EXPECT_EQ(vekar_is_event_signaled(0), 1);
  EXPECT_EQ(vekar_is_event_signaled(1), 0);  // the restart cleared it
}

TEST(Events, DriverAndOpenFailuresReturnNegatedErrno) {
  // EIO is 5, so both the result and the logged ret are -5.
  emu::fail_next(kSignal, 1, EIO);
  EXPECT_EQ(vekar_signal_event(1), -EIO);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[do_ioctl] ioctl() file [/dev/tevo_utils] ret [-5] errno [5] [Input/output error]"));
  EXPECT_TRUE(vekar_test::count_logs_containing("[vekar_signal_event] after signal event. ret [-5] status [0x00000000] pid [0x") == 1u);
  // When the ioctl itself fails, the status word is not interpreted, so no event message appears.
  EXPECT_EQ(vekar_test::count_logs_containing("event [1] [nvm_ready]"), 0u);

  // No descriptor left to open the device.
  int rc = vekar_test::with_no_free_descriptor([] { return vekar_is_event_signaled(0); });
  EXPECT_EQ(rc, -EMFILE);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[do_ioctl] open() file [/dev/tevo_utils] ret [-1] errno [24] [Too many open files]"));
  EXPECT_EQ(vekar_test::count_logs_containing("[vekar_is_event_signaled] after is event signaled. ret [-24]"), 1u);
}

TEST(Events, NodeThatIsNotADeviceFailsTheCommand) {
  // A regular file opens without trouble, so unlike a missing node it causes no wait; the failure
  // comes from the ioctl, as ENOTTY (25).
  ASSERT_EQ(emu::sandbox::set_node(emu::sandbox::Node::Utils, emu::sandbox::NodeKind::RegularFile), 0);
  EXPECT_EQ(vekar_wait_for_event(0, 1), -ENOTTY);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[do_ioctl] ioctl() file [/dev/tevo_utils] ret [-25] errno [25] [Inappropriate ioctl for device]"));
  EXPECT_EQ(vekar_test::count_logs_containing("[vekar_wait_for_event] after wait event. ret [-25] status [0x00000000]"), 1u);
}

TEST(Events, NodeAppearingAfterFiftyMillisecondsEndsTheWait) {
  // The poll after 50 ms finds the node (one poll later on a loaded machine).
  // A machine too busy to run the node's maker on time gets a few more tries.
  bool on_time = false;
  // Each try removes the node again and starts with an empty log, so the counts below belong to
  // that try alone. The first one on time ends the loop.
  for (int attempt = 0; attempt < 10 && !on_time; ++attempt) {
    vekar_platform::log_clear();
    ASSERT_EQ(emu::sandbox::set_node(emu::sandbox::Node::Utils, emu::sandbox::NodeKind::Missing), 0);
    std::thread maker([] {
      // 45 ms places the node just ahead of the 50 ms poll. If the thread wakes a few milliseconds
      // late, the poll at 60 ms finds it instead.
      std::this_thread::sleep_for(milliseconds(45));
      EXPECT_EQ(emu::sandbox::set_node(emu::sandbox::Node::Utils, emu::sandbox::NodeKind::CharDevice), 0);
    });
    EXPECT_EQ(vekar_is_event_signaled(0), 1);
    maker.join();
    // Required in each try, whatever duration was logged; a duration other than 50 or 60 only
    // leads to another try.
    EXPECT_EQ(vekar_test::count_logs_containing("[do_ioctl] Wait for [/dev/tevo_utils] file completed in ["), 1u)
        << vekar_test::dump_logs();
    auto logs = vekar_test::find_logs(kTag, "[do_ioctl] Wait for [/dev/tevo_utils] file completed in [50] msec");
    auto late = vekar_test::find_logs(kTag, "[do_ioctl] Wait for [/dev/tevo_utils] file completed in [60] msec");
    if (logs.size() + late.size() == 1u) {
      on_time = true;
      // Exactly one of the two lists holds an entry here, so the index is valid for the one
      // chosen.
      EXPECT_EQ((logs.empty() ? late : logs)[0].prio, ANDROID_LOG_DEBUG);
    }
  }
  EXPECT_TRUE(on_time) << vekar_test::dump_logs();
  // With the node present there is no wait and no message.
  vekar_platform::log_clear();
  EXPECT_EQ(vekar_is_event_signaled(0), 1);
  EXPECT_EQ(vekar_test::count_logs_containing("Wait for ["), 0u);
}

TEST(Events, EachCommandOpensAndClosesTheDevice) {
  // F_GETFD fails on a number that is not open, so this counts the open descriptors below 1024.
  auto count_fds = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
  };
  const int before = count_fds();
  // Repetition makes a leak plain: one descriptor lost in each of the four calls would raise the
  // count by 80.
  for (int i = 0; i < 20; ++i) {
    vekar_signal_event(1);
    vekar_is_event_signaled(1);
    // Event 1 was signalled two lines up, so a time-out of 0 is enough.
    vekar_wait_for_event(1, 0);
    vekar_set_ssr_state(true);
  }
  EXPECT_EQ(count_fds(), before);
}

TEST(SsrState, SendsOneOrZeroAndReportsFailure) {
  EXPECT_EQ(vekar_set_ssr_state(true), 0);
  EXPECT_EQ(emu::ssr_state(), 1u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_set_ssr_state] set device crash on KIV SSR, disable_ssr = [1].\n"));
  EXPECT_EQ(vekar_set_ssr_state(false), 0);
  EXPECT_EQ(emu::ssr_state(), 0u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_set_ssr_state] set device crash on KIV SSR, disable_ssr = [0].\n"));
  auto log = emu::command_log(kSetSsr);
  ASSERT_EQ(log.size(), 2u);
  // The bool travels as a 32-bit word with the low byte first, so true is 1, 0, 0, 0.
  EXPECT_EQ(log[0].payload, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(log[1].payload, (std::vector<uint8_t>{0, 0, 0, 0}));

  emu::fail_next(kSetSsr, 1, EIO);
  EXPECT_EQ(vekar_set_ssr_state(true), -EIO);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_set_ssr_state] setting SSR state failed failed, ret [-5].\n"));
}

TEST(WaitForSpLinkUp, FalseAtOnceWhenPilIsNotCalled) {
  // Time-out, abort and not signalled: whichever way the event wait fails, the result is the same
  // false.
  for (uint32_t status : {0xEEE1u, 0xEEE2u, 0xFFFFu}) {
    emu::clear_command_log();
    vekar_platform::log_clear();
    // Forcing the status is what makes this quick; a real time-out would take the 30 s checked in
    // the record below.
    emu::override_next_event_status(kWait, status);
    auto t0 = steady_clock::now();
    EXPECT_FALSE(vekar_wait_for_sp_link_up());
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 500);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_wait_for_sp_link_up] PIL not called !\n"));
    auto log = emu::command_log();
    ASSERT_EQ(log.size(), 1u);  // no link-state query
    EXPECT_EQ(log[0].code, kWait);
    EXPECT_EQ(word(log[0].payload, 1), 30u);
  }
}

TEST(WaitForSpLinkUp, TrueAfterARestart) {
  emu::set_boot_delay(milliseconds(150));
  ASSERT_EQ(vekar_restart_sp_subsystem(), 0);
  EXPECT_TRUE(vekar_wait_for_sp_link_up());
  // The 150 ms boot is spent in the event wait, not in link polling. The first link query already
  // answers "up", hence 0 msec and a single query.
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_wait_for_sp_link_up] waited for SP link UP for [0] msec.\n"));
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_LINK_STATE).size(), 1u);
}

TEST(WaitForSpLinkUp, RetriesUntilTheLinkComesUp) {
  // With event 0 already signalled, the event wait passes at once and the time measured is link
  // polling alone.
  ASSERT_TRUE(emu::event_signaled(0));
  emu::set_link_up(false);
  emu::clear_command_log();
  // The link comes up after the third check has answered "down", well inside
  // the 100 ms pause before the fourth (so a busy machine changes nothing).
  std::thread upper([] {
    // Counting the recorded queries ties the change to the library's progress rather than to a
    // guessed delay.
    EXPECT_TRUE(vekar_test::wait_until([] { return emu::command_log(VEKAR_IOCTL_LINK_STATE).size() >= 3; }));
    emu::set_link_up(true);
  });
  EXPECT_TRUE(vekar_wait_for_sp_link_up());
  upper.join();
  // Three checks answer "down", each followed by a 100 ms pause, and the fourth answers "up": 3 *
  // 100 = 300, with three retry messages.
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_wait_for_sp_link_up] waited for SP link UP for [300] msec.\n"));
  EXPECT_EQ(vekar_test::find_logs(kTag, "[vekar_wait_for_sp_link_up] Retry wait for link up.\n", ANDROID_LOG_ERROR).size(),
            3u);
}

TEST(WaitForSpLinkUp, FalseWhenTheLinkStaysDown) {
  emu::set_link_up(false);
  auto t0 = steady_clock::now();
  EXPECT_FALSE(vekar_wait_for_sp_link_up());
  auto waited = duration_cast<milliseconds>(steady_clock::now() - t0);
  // 50 checks with a 100 ms pause after each, the last included, add up to 5000 ms.
  EXPECT_GE(waited.count(), 5000);
  EXPECT_EQ(vekar_test::find_logs(kTag, "[vekar_wait_for_sp_link_up] Retry wait for link up.\n").size(), 50u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_wait_for_sp_link_up] Timeout wait for SP link UP.\n"));
  // As many queries as retry messages: the link is not checked again after the final pause.
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_LINK_STATE).size(), 50u);
}

}  // namespace
