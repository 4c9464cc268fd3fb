// The built-in SP apps as servers, their removal and restoration, and the
// reply overrides of the test bed.
#include <gtest/gtest.h>

#include "ap_side.h"
#include "emu/control.h"

namespace {

using namespace emu_test;

TEST(SpApps, EveryBuiltInChannelHasItsServer) {
  for (const char* ch : {emu::kSpKernelChannel, emu::kCryptoappChannel, emu::kSpNvmChannel, emu::kEchoChannel}) {
    SCOPED_TRACE(ch);
    EXPECT_TRUE(emu::has_sp_app(ch));
    EXPECT_TRUE(server_connected(ch));
  }
  EXPECT_FALSE(server_connected("no_such_app"));
}

TEST(SpApps, BuiltInAppRemovedAndRestored) {
  ASSERT_TRUE(emu::remove_sp_app(emu::kCryptoappChannel));
  EXPECT_FALSE(server_connected(emu::kCryptoappChannel));
  int rc = 0;
  exchange(emu::kCryptoappChannel, words({1000, 0}), &rc, 100);
  EXPECT_EQ(rc, -ETIMEDOUT);  // the request waits for an SP side that is not there
  EXPECT_EQ(emu::pending_for_sp(emu::kCryptoappChannel), 1u);
  ASSERT_TRUE(emu::restore_builtin_app(emu::kCryptoappChannel));
  EXPECT_TRUE(server_connected(emu::kCryptoappChannel));
  exchange(emu::kCryptoappChannel, words({1000, 0}), &rc);
  EXPECT_GT(rc, 0);
  EXPECT_FALSE(emu::restore_builtin_app("no_such_app"));
}

TEST(SpApps, ReplyOverridesApplyToTheNextRepliesInOrder) {
  const auto request = words({0x11111111, 0x22222222, 0x33333333});
  emu::ReplyOverride code;
  code.word0 = 0xFFFFFFF9;
  emu::ReplyOverride size;
  size.size = 6;
  emu::ReplyOverride silent;
  silent.no_reply = true;
  emu::override_next_replies(emu::kEchoChannel, 2, code);
  emu::override_next_replies(emu::kEchoChannel, 1, size);
  emu::override_next_replies(emu::kEchoChannel, 1, silent);
  struct Expect {
    int rc;
    uint32_t word0;
  } expected[] = {{12, 0xFFFFFFF9}, {12, 0xFFFFFFF9}, {6, 0x11111111}, {-ETIMEDOUT, 0}, {12, 0x11111111}};
  for (const Expect& e : expected) {
    int rc = 0;
    auto reply = exchange(emu::kEchoChannel, request, &rc, 200);
    EXPECT_EQ(rc, e.rc);
    if (rc > 0) {
      EXPECT_EQ(word(reply, 0), e.word0);
      if (rc >= 8) {
        EXPECT_EQ(word(reply, 1), 0x22222222u);
      }
    }
  }
}

TEST(SpApps, OverriddenSizeExtendsWithZerosAndCodeFillsAShortReply) {
  emu::ReplyOverride both;
  both.word0 = 7;
  both.size = 10;
  emu::override_next_replies(emu::kEchoChannel, 1, both);
  int rc = 0;
  auto reply = exchange(emu::kEchoChannel, {0xAB}, &rc);
  ASSERT_EQ(rc, 10);
  EXPECT_EQ(reply, (std::vector<uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
