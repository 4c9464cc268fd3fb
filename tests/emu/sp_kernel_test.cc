// The SP kernel's reset: the reply reaches the AP side before the restart,
// a reply nobody takes does not keep the SP from restarting, and the reset
// modes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ap_side.h"
#include "emu/control.h"

namespace {

using namespace std::chrono;
using namespace emu_test;
constexpr const char* kCh = emu::kSpKernelChannel;

TEST(SpKernelReset, RestartsOnceTheReplyIsTaken) {
  ASSERT_EQ(register_channel(kCh), 0);
  ASSERT_EQ(send(kCh, words({emu::kSpResetRequest})), 0);
  // Answered but not yet taken: the SP is still up.
  EXPECT_TRUE(emu::link_up());
  EXPECT_EQ(emu::pending_for_ap(kCh), 1u);
  // Taking it makes the SP go down a moment later, well before the grace
  // period for an untaken reply. The moment is counted from the take, which
  // lies between the start of the receive and its return: the lower bound is
  // measured from the one, the upper from the other.
  std::vector<uint8_t> reply;
  const auto taking = steady_clock::now();
  ASSERT_EQ(receive(kCh, &reply), 4);
  const auto taken = steady_clock::now();
  EXPECT_EQ(error_code(reply), 0);
  EXPECT_EQ(wait_link_change(), 0);  // down
  const auto down = steady_clock::now();
  EXPECT_GE(down - taking, emu::kSpGoingDownAfterReset - milliseconds(1));
  EXPECT_LT(down - taken, milliseconds(900));
  ASSERT_TRUE(emu::wait_booted(seconds(2)));
  EXPECT_EQ(emu::boot_count(), 2u);
}

TEST(SpKernelReset, RestartsSoonWhenNobodyTakesTheReply) {
  ASSERT_EQ(register_channel(kCh), 0);
  const auto start = steady_clock::now();
  ASSERT_EQ(send(kCh, words({emu::kSpResetRequest})), 0);
  EXPECT_EQ(wait_link_change(), 0);  // down
  const auto waited = duration_cast<milliseconds>(steady_clock::now() - start).count();
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited, 3000);
  ASSERT_TRUE(emu::wait_booted(seconds(2)));
  EXPECT_EQ(emu::boot_count(), 2u);
}

TEST(SpKernelReset, ModesAnswerOnlyAndIgnoreKeepTheSpUp) {
  emu::set_reset_mode(emu::ResetMode::AnswerOnly);
  int rc = 0;
  auto reply = exchange(kCh, words({emu::kSpResetRequest}), &rc);
  ASSERT_EQ(rc, 4);
  EXPECT_EQ(error_code(reply), 0);
  emu::set_reset_mode(emu::ResetMode::Ignore);
  reply = exchange(kCh, words({emu::kSpResetRequest}), &rc, 200);
  EXPECT_EQ(rc, -ETIMEDOUT);
  // Past the time by which a reset that nobody answered would restart.
  std::this_thread::sleep_for(milliseconds(1300));
  EXPECT_TRUE(emu::link_up());
  EXPECT_EQ(emu::boot_count(), 1u);
}

// A load without its DMA table is a malformed request (the load command's
// checks: tests/app_load/sp_kernel_load_test.cc).
TEST(SpKernel, PlainLoadAndUnknownCommandsAreRefusedInTheirReplySize) {
  struct Case {
    std::vector<uint8_t> request;
    int size;
    int32_t code;
  } cases[] = {
      {words({emu::kSpLoadRequest, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 20, emu::kSpErrorBadRequest},
      {words({0x12345678}), 4, emu::kSpErrorUnsupported},
  };
  for (const Case& c : cases) {
    int rc = 0;
    auto reply = exchange(kCh, c.request, &rc);
    EXPECT_EQ(rc, c.size);
    EXPECT_EQ(error_code(reply), c.code);
  }
  EXPECT_EQ(emu::boot_count(), 1u);
}

}  // namespace
