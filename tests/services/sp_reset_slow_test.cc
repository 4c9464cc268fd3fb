// SP reset against an SP kernel that answers the request but never restarts:
// the call gives up after its 30-second wait.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "emu/control.h"
#include "log_matchers.h"
#include "timing.h"
#include "transport/driver.h"
#include "vekar.h"

namespace {

TEST(SpResetSlow, AnSpThatNeverRestartsGivesFaultAfterAbout30Seconds) {
  emu::set_reset_mode(emu::ResetMode::AnswerOnly);
  int ret = 0;
  const double s = vekar_test::seconds_of([&] { ret = vekar_reset_sp_subsystem(); });
  EXPECT_EQ(ret, -EFAULT);
  EXPECT_GE(s, 30.0);
  EXPECT_LT(s, 45.0);
  EXPECT_LOG(ANDROID_LOG_ERROR, "vekarlib", "[vekar_reset_sp_subsystem] Timeout for SSR detection.\n");
  EXPECT_EQ(__atomic_load_n(&is_ssr_detected, __ATOMIC_SEQ_CST), 0);
  EXPECT_FALSE(emu::is_registered("sp_kernel"));
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_GET_MESSAGE).back().result, 4);  // the SP did answer
}

}  // namespace
