// This side's IAR state as the queries see it, and the SP's IAR status word.
#include <gtest/gtest.h>

#include "boot_fixture.h"

namespace {

using namespace boot_test;

// Checks two separate sources of the IAR state: the local state file, reduced to yes or no, and
// the status word that the SP returns. A local file that is missing or not 4 bytes long counts as
// disabled, while a failed exchange with the SP gives -EFAULT and a marker word. The status tests
// attach a StatusService first, so that there is an SP side to answer.
TEST(StateQuery, OnlyStateThreeCountsAsActivated) {
  make_db_dirs();
  struct Case {
    const char* what;
    std::optional<Bytes> file;
    int expected;
  };
  const Case cases[] = {
      {"no state file", std::nullopt, 0},
      {"disabled", Bytes{0, 0, 0, 0}, 0},
      {"initialized", Bytes{1, 0, 0, 0}, 0},
      {"activated", Bytes{3, 0, 0, 0}, 1},
      {"end of life", Bytes{7, 0, 0, 0}, 0},
      {"short file holding 3", Bytes{3, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kStateFile.c_str());
    if (c.file) put_file(kStateFile, *c.file);
    vekar_platform::log_clear();
    EXPECT_EQ(iar_is_iar_state_activated(), c.expected);
    // An unreadable file gives the same 0 as a disabled state; the debug line is what tells the
    // two apart.
    const bool unreadable = !c.file || c.file->size() != 4;
    EXPECT_EQ(vekar_test::find_logs(kTag, "[iar_get_state] Can't get iar_state, return DISABLED", ANDROID_LOG_DEBUG)
                  .size(),
              unreadable ? 1u : 0u);
  }
}

TEST(Status, AnswersTheSpStatusWord) {
  // The state is in bits 16 to 23: (0x00031234 >> 16) & 0xFF is 3. The low half is not zero, so a
  // result cut down to the state would not match.
  StatusService sp(0x00031234);
  sp.attach();
  emu::clear_command_log();
  uint32_t word = 0;
  ASSERT_EQ(iar_get_status(&word), 0) << vekar_test::dump_logs();
  EXPECT_EQ(word, 0x00031234u);
  EXPECT_EQ(iar_commands_sent(), std::vector<uint32_t>{kGetStatus});
  EXPECT_LOG(ANDROID_LOG_INFO, kTag, "[iar_get_status] iar status [0x00031234]");
  // GET_STATUS is the 4-byte identifier alone.
  auto sends = emu::command_log(kSendMessage);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].payload.size(), 4u);
}

TEST(Status, NullPointerIsRefusedWithoutAsking) {
  // The service is attached and could answer, so the empty command list shows that the pointer is
  // checked before anything is sent.
  StatusService sp(0x00030000);
  sp.attach();
  emu::clear_command_log();
  EXPECT_EQ(iar_get_status(nullptr), -EINVAL);
  EXPECT_TRUE(iar_commands_sent().empty());
}

TEST(Status, FailedExchangesMarkTheWord) {
  StatusService sp(0x00030000);
  sp.attach();
  struct Case {
    const char* what;
    void (*arrange)();
  };
  // The two reply sizes lie on either side of the 4-byte word: a longer reply is refused as well,
  // not cut down to its first word.
  const Case cases[] = {
      {"link down", [] { emu::set_link_up(false); }},
      {"reply of 2 bytes",
       [] {
         emu::ReplyOverride cut;
         cut.size = 2;
         emu::override_next_replies(emu::kSpNvmChannel, 1, cut);
       }},
      {"reply of 8 bytes",
       [] {
         emu::ReplyOverride longer;
         longer.size = 8;
         emu::override_next_replies(emu::kSpNvmChannel, 1, longer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // The start value is neither zero nor the marker, so the marker must have been written by the
    // failing call.
    uint32_t word = 0x12345678;
    EXPECT_EQ(iar_get_status(&word), -EFAULT);
    EXPECT_EQ(word, 0xDEADBEEFu);
    EXPECT_EQ(word, IAR_STATUS_UNKNOWN);
    // Both settings are undone after each case, since a link left down would make the reply-size
    // cases fail for the wrong reason.
    emu::set_link_up(true);
    emu::clear_reply_overrides();
  }
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] IAR CMD [GET_STATUS] FAILED!");
}

}  // namespace
