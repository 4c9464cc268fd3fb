// A driver that stays busy: client registration gives up after 600 attempts,
// 100 ms apart.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>

#include "emu/control.h"
#include "transport/driver.h"
#include "vekar.h"

namespace {

using namespace std::chrono;

TEST(RegistrationSlow, BusyDriverSixHundredTimesGivesNullAfterAboutAMinute) {
  emu::busy_next_registrations("always_busy", 600);
  vekar_client_info info{"always_busy", nullptr};
  auto t0 = steady_clock::now();
  EXPECT_EQ(vekar_register_client(&info), nullptr);
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, seconds(59));
  EXPECT_LT(took, seconds(75));
  auto regs = emu::command_log(VEKAR_IOCTL_REGISTER_CH);
  ASSERT_EQ(regs.size(), 600u);
  for (auto& r : regs) EXPECT_EQ(r.result, -EBUSY);
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_UNREGISTER_CH).empty());  // nothing was accepted
  // The 601st attempt would have succeeded: the next registration does.
  vekar_client* client = vekar_register_client(&info);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

}  // namespace
