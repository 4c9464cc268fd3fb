// Each of the library's own exchanges gets its own reply after an exchange on
// its channel gave up on one (its receive timed out or was interrupted) and
// the SP sent that reply late.
#include "late_reply_cases.h"
#include "wait_until.h"

namespace {

using late_replies::GiveUp;

class LateReplies : public ::testing::TestWithParam<std::tuple<late_replies::Case, GiveUp>> {};

TEST_P(LateReplies, TheNextExchangeGetsItsOwnReply) {
  late_replies::run(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(AfterAGiveUp, LateReplies,
                         ::testing::Combine(::testing::ValuesIn(late_replies::kCases),
                                            ::testing::Values(GiveUp::InjectedTimeOut, GiveUp::Signal)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == GiveUp::Signal ? "_after_a_signal"
                                                                             : "_after_a_time_out");
                         });

}  // namespace

namespace {

// A health check on the shared client `c` whose reply the SP holds back and
// whose receive times out: the reply is left owed.
void leave_a_health_reply_owed(vekar_client* c, vekar_sp_health_status* st) {
  emu::delay_next_replies("cryptoapp", 1, std::chrono::seconds(30));
  emu::fail_next(VEKAR_IOCTL_GET_MESSAGE, 1, ETIMEDOUT);
  EXPECT_EQ(vekar_check_sp_health_ext(1, st, c), -ETIMEDOUT);
}

// An SP restart drops every reply still on its way: after the shared
// client's restart callback, the next command does not wait for the reply a
// timed-out one left owed.
TEST(LateReplies, ARestartForgetsTheRepliesOwed) {
  vekar_client* c = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&c), 0);
  vekar_sp_health_status st;
  leave_a_health_reply_owed(c, &st);
  emu::restart_sp();
  vekar_test::wait_until([] { return __atomic_load_n(&is_SSR_flag, __ATOMIC_SEQ_CST) != 0; },
                         std::chrono::seconds(5));
  ASSERT_EQ(__atomic_load_n(&is_SSR_flag, __ATOMIC_SEQ_CST), 1);
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  emu::clear_command_log();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vekar_check_sp_health(2, &st), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (const auto& r : emu::command_log(VEKAR_IOCTL_GET_MESSAGE)) EXPECT_NE(r.buffer_size, 268u);
}

}  // namespace

namespace {

// The same for the SP's own reset: the reply its interrupted exchange left
// owed is dropped by the restart it asked for, and the next load on
// "sp_kernel" does not wait for it.
TEST(LateReplies, AResetForgetsTheRepliesOwed) {
  emu::delay_next_replies("sp_kernel", 1, std::chrono::milliseconds(500));
  EXPECT_EQ(late_replies::interrupted(vekar_reset_sp_subsystem), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, "vekarlib",
             "[channel_exchange] Reply left to come: ch_name[sp_kernel], ret[-4], owed[1]\n");
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  emu::clear_command_log();
  const auto start = std::chrono::steady_clock::now();
  late_replies::load_second_app();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (const auto& r : emu::command_log(VEKAR_IOCTL_GET_MESSAGE)) EXPECT_NE(r.buffer_size, 268u);
}

}  // namespace

namespace {

std::atomic<bool> g_hold_callback{false};
void holding_callback() {
  vekar_test::wait_until([] { return !g_hold_callback; }, std::chrono::seconds(30));
}

// A restart forgets the replies owed as soon as the notification thread sees
// the link go down, not when the shared client's callback gets its turn: a
// command issued right after the SP is up again does not wait for the reply
// the restart dropped, even while an earlier callback still runs.
TEST(LateReplies, ARestartForgetsTheRepliesOwedBeforeAnyCallbackRuns) {
  g_hold_callback = true;
  vekar_client_info info{"sp_echo", holding_callback};  // first in the table: called first
  vekar_client* holder = vekar_register_client(&info);
  ASSERT_NE(holder, nullptr);
  vekar_client* c = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&c), 0);
  vekar_sp_health_status st;
  leave_a_health_reply_owed(c, &st);
  emu::restart_sp();
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vekar_check_sp_health_ext(2, &st, c), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(late_replies::status_word0(st), 2u);
  g_hold_callback = false;
  EXPECT_EQ(vekar_unregister_client(holder), 0);
}

// The library's own restart command forgets them too, with no notification
// thread to see the restart.
TEST(LateReplies, TheRestartCommandForgetsTheRepliesOwed) {
  vekar_client_info info{"sp_echo", nullptr};
  vekar_client* c = vekar_register_client(&info);
  ASSERT_NE(c, nullptr);
  emu::delay_next_replies("sp_echo", 1, std::chrono::seconds(30));
  const uint8_t req = 1;
  uint8_t resp[4];
  EXPECT_EQ(vekar_client_send_message_sync(c, &req, 1, resp, sizeof(resp), 50), -ETIMEDOUT);
  EXPECT_GE(vekar_restart_sp_subsystem(), 0);
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  emu::clear_command_log();
  EXPECT_EQ(vekar_client_discard_stale_replies(c, 5000), 0);
  EXPECT_TRUE(emu::command_log().empty());  // nothing owed: no wait
  EXPECT_EQ(vekar_unregister_client(c), 0);
}

}  // namespace
