// Waits that take their full time: the missing utility node and the PIL-called
// event that never comes.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>

#include "emu/control.h"
#include "emu/sandbox.h"
#include "log_matchers.h"
#include "vekar.h"
#include "vekar/vekar_driver.h"

namespace {

using namespace std::chrono;
using vekar_test::HasLog;

// Runs two calls in real time with nothing to cut them short, then checks the return value, the
// elapsed time between a lower and an upper bound, and the log lines and command records left
// behind.
constexpr const char* kTag = "vekarlib";

TEST(EventsSlow, MissingNodeTimesOutAfterAboutTenSecondsEveryCall) {
  ASSERT_EQ(emu::sandbox::set_node(emu::sandbox::Node::Utils, emu::sandbox::NodeKind::Missing), 0);
  auto t0 = steady_clock::now();
  EXPECT_EQ(vekar_signal_event(1), -ETIMEDOUT);
  auto waited = duration_cast<milliseconds>(steady_clock::now() - t0);
  EXPECT_GE(waited.count(), 9990);
  EXPECT_LT(waited.count(), 15000);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[do_ioctl] open() file [/dev/tevo_utils] timeout"));
  EXPECT_EQ(vekar_test::count_logs_containing("[vekar_signal_event] after signal event. ret [-110] status [0x00000000]"), 1u);
  // The device was never opened, so no command reached the driver. The -110 logged above is
  // -ETIMEDOUT, beside a status still at zero.
  EXPECT_TRUE(emu::command_log().empty());
}

TEST(EventsSlow, LinkUpWaitGivesUpWhenPilIsNeverCalled) {
  // The SP signals event 0 when it boots; left set, it would end the wait at once.
  emu::clear_event(0);
  auto t0 = steady_clock::now();
  EXPECT_FALSE(vekar_wait_for_sp_link_up());
  auto waited = duration_cast<seconds>(steady_clock::now() - t0);
  // The driver's time-out is in seconds: the 30 it is given.
  EXPECT_GE(waited.count(), 29);
  EXPECT_LT(waited.count(), 40);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_wait_for_event] event [0] [pil_called] EVENT_STATUS_TIMEOUT"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_wait_for_sp_link_up] PIL not called !\n"));
  // The link is queried only after the event wait succeeds, so a timed-out wait leaves no such
  // record.
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_LINK_STATE).empty());
}

}  // namespace
