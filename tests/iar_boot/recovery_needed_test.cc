// Whether recovery is needed: this side's state against the SP's own, as
// health check 5 of the system service reports it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "boot_fixture.h"

namespace {

using namespace boot_test;

// Sets this side's state file and the SP's state independently, asks iar_is_recovery_needed and
// checks the answer together with the log line and the message that go with it. The answer is 1
// when the SP is activated and this side is in another state or has no state file. If the health
// exchange itself fails, the answer is 0, so an unreachable SP does not start a rewrite of the
// database.
TEST(RecoveryNeeded, OnlyWhenThisSideIsNotActivatedAndTheSpIs) {
  make_db_dirs();
  struct Case {
    std::optional<int32_t> ours;  // nullopt: no state file
    uint32_t sp;
    int needed;
  };
  const Case cases[] = {
      {std::nullopt, IAR_STATE_ACTIVATED, 1}, {std::nullopt, IAR_STATE_EOL, 0},
      {std::nullopt, IAR_STATE_DISABLED, 0},  {IAR_STATE_DISABLED, IAR_STATE_ACTIVATED, 1},
      {IAR_STATE_INITIALIZED, IAR_STATE_ACTIVATED, 1}, {IAR_STATE_EOL, IAR_STATE_ACTIVATED, 1},
      {IAR_STATE_ACTIVATED, IAR_STATE_ACTIVATED, 0},   {IAR_STATE_ACTIVATED, IAR_STATE_EOL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ours " << (c.ours ? *c.ours : -1) << ", SP " << c.sp);
    // Each case starts without a state file, so a nullopt case really has none and no state
    // carries over from the case before.
    unlink(kStateFile.c_str());
    if (c.ours) put_state(*c.ours);
    ASSERT_EQ(emu::set_sp_iar_state(c.sp), 0);
    vekar_platform::log_clear();
    emu::clear_command_log();
    EXPECT_EQ(iar_is_recovery_needed(), c.needed);
    EXPECT_EQ(vekar_test::find_logs(kTag,
                                    "[iar_is_recovery_needed] IAR HLOS state is not activated and IAR KIV state is "
                                    "activated.\n",
                                    ANDROID_LOG_ERROR)
                  .size(),
              c.needed ? 1u : 0u);
    // Health check 5 was asked, on "cryptoapp".
    bool asked = false;
    for (const auto& r : emu::command_log(kSendMessage)) {
      uint32_t words[2] = {};
      // Only an 8-byte payload fills both words exactly, so other messages are skipped before the
      // copy.
      if (r.ch_name != emu::kCryptoappChannel || r.payload.size() != 8) continue;
      memcpy(words, r.payload.data(), 8);
      asked = asked || (words[0] == 1000 && words[1] == 5);
    }
    EXPECT_TRUE(asked);
    // The question goes out as a health check alone; no IAR command may accompany it.
    EXPECT_TRUE(iar_commands_sent().empty());
  }
}

TEST(RecoveryNeeded, FailedHealthCheckProposesNothing) {
  // No state file is written here and the SP is activated, a pair that gives 1 in the table above,
  // so the 0 below comes from the failed check alone.
  ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);
  emu::ReplyOverride error;
  error.word0 = static_cast<uint32_t>(emu::kSpErrorUnsupported);
  emu::override_next_replies(emu::kCryptoappChannel, 1, error);
  EXPECT_EQ(iar_is_recovery_needed(), 0);
  EXPECT_EQ(vekar_test::count_logs_containing(
                "[iar_is_recovery_needed] Error executing vekar_check_sp_health with SP_HEALTH_ALL_TESTS health_ret =["),
            1u);
  // Now there is no exchange at all, rather than an error reply. The log is not cleared in
  // between, so the count below rises from 1 to 2.
  emu::set_link_up(false);
  EXPECT_EQ(iar_is_recovery_needed(), 0);
  EXPECT_EQ(vekar_test::count_logs_containing("Error executing vekar_check_sp_health"), 2u);
}

}  // namespace
