// The built-in SP apps as servers, their removal and restoration, and the
// reply overrides and delays of the test bed.
#include <gtest/gtest.h>

#include <chrono>

#include "ap_side.h"
#include "emu/control.h"

namespace {

using namespace emu_test;
using namespace std::chrono_literals;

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
  ASSERT_EQ(register_channel(emu::kCryptoappChannel), 0);
  ASSERT_EQ(send(emu::kCryptoappChannel, words({1000, 0})), 0);
  EXPECT_EQ(receive(emu::kCryptoappChannel, nullptr, 268, 100), -ETIMEDOUT);
  // The request waits for an SP side that is not there, until its
  // registration ends.
  EXPECT_EQ(emu::pending_for_sp(emu::kCryptoappChannel), 1u);
  ASSERT_EQ(unregister_channel(emu::kCryptoappChannel), 0);
  EXPECT_EQ(emu::pending_for_sp(emu::kCryptoappChannel), 0u);
  int rc = 0;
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

// A delayed reply is a slow SP's: it comes after its receiver gave up, holds
// back the replies behind it, and still arrives after the AP side
// unregistered and registered again, for whoever receives next.
TEST(SpApps, DelayedRepliesArriveLateInOrderAndOutliveTheRegistration) {
  emu::delay_next_replies(emu::kEchoChannel, 1, 300ms);
  ASSERT_EQ(register_channel(emu::kEchoChannel), 0);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(send(emu::kEchoChannel, {1}), 0);
  EXPECT_EQ(receive(emu::kEchoChannel, nullptr, 268, 100), -ETIMEDOUT);
  ASSERT_EQ(send(emu::kEchoChannel, {2}), 0);  // not delayed itself
  EXPECT_EQ(receive(emu::kEchoChannel, nullptr, 268, 50), -ETIMEDOUT);
  EXPECT_EQ(emu::pending_for_ap(emu::kEchoChannel), 2u);
  ASSERT_EQ(unregister_channel(emu::kEchoChannel), 0);
  ASSERT_EQ(register_channel(emu::kEchoChannel), 0);
  std::vector<uint8_t> reply;
  EXPECT_EQ(receive(emu::kEchoChannel, &reply), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  EXPECT_EQ(reply, std::vector<uint8_t>{1});
  EXPECT_EQ(receive(emu::kEchoChannel, &reply, 268, 10), 1);
  EXPECT_EQ(reply, std::vector<uint8_t>{2});
  ASSERT_EQ(send(emu::kEchoChannel, {3}), 0);  // the count is used up
  EXPECT_EQ(receive(emu::kEchoChannel, &reply, 268, 50), 1);
  EXPECT_EQ(reply, std::vector<uint8_t>{3});
  // An arrived reply still dies with the registration.
  ASSERT_EQ(send(emu::kEchoChannel, {4}), 0);
  ASSERT_EQ(unregister_channel(emu::kEchoChannel), 0);
  EXPECT_EQ(emu::pending_for_ap(emu::kEchoChannel), 0u);

  emu::delay_next_replies(emu::kEchoChannel, 5, 10s);
  emu::clear_reply_overrides();
  int rc = 0;
  EXPECT_EQ(exchange(emu::kEchoChannel, {5}, &rc, 100), std::vector<uint8_t>{5});
}

}  // namespace
