// A caller's own client: an exchange that gave up on its reply leaves it owed,
// and vekar_client_discard_stale_replies takes and discards it when it comes,
// so the next exchange receives its own reply.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "emu/control.h"
#include "log_matchers.h"
#include "transport/driver.h"
#include "transport/owed_replies.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

using namespace std::chrono;
constexpr const char* kTag = "vekarlib";

vekar_client* register_client(const char* name) {
  vekar_client_info info{name, nullptr};
  return vekar_register_client(&info);
}

int sync_exchange(vekar_client* c, uint8_t byte, uint8_t* resp, uint32_t timeout_ms) {
  return vekar_client_send_message_sync(c, &byte, 1, resp, 4, timeout_ms);
}

int modified_exchange(vekar_client* c, uint8_t byte, uint8_t* resp, uint32_t timeout_ms) {
  vekar_dma_info_table table;
  for (auto& e : table.info) e = {-1, 0};
  return vekar_client_send_modified_command(c, &byte, 1, resp, 4, &table, timeout_ms);
}

void on_signal(int) {}

// Runs `exchange` on a thread and signals it until it returns, once it
// blocks in its receive.
template <typename Exchange>
int interrupted(Exchange exchange) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
  std::atomic<bool> done{false};
  int result = 0;
  std::thread worker([&] {
    result = exchange();
    done = true;
  });
  vekar_test::wait_until([&] { return done || emu::blocked_waiters() > 0; });
  while (!done) {
    pthread_kill(worker.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(milliseconds(5));
  }
  worker.join();
  return result;
}

// Both exchange forms, each given up by a time-out and by a signal; the owed
// reply also follows the name across a new registration.
TEST(StaleReplies, DiscardingTheLateReplyGivesTheNextExchangeItsOwn) {
  const struct {
    const char* what;
    int (*exchange)(vekar_client*, uint8_t, uint8_t*, uint32_t);
    bool signal;
  } rows[] = {{"sync, time-out", sync_exchange, false},
              {"sync, signal", sync_exchange, true},
              {"modified, time-out", modified_exchange, false},
              {"modified, signal", modified_exchange, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vekar_client* c = register_client("sp_echo");
    ASSERT_NE(c, nullptr);
    emu::delay_next_replies("sp_echo", 1, milliseconds(300));
    uint8_t resp[4] = {};
    const auto sent = steady_clock::now();
    if (row.signal) {
      EXPECT_EQ(interrupted([&] { return row.exchange(c, 1, resp, 0); }), -EINTR);
    } else {
      EXPECT_EQ(row.exchange(c, 1, resp, 100), -ETIMEDOUT);
    }
    EXPECT_EQ(vekar_unregister_client(c), 0);
    c = register_client("sp_echo");
    ASSERT_NE(c, nullptr);

    EXPECT_EQ(vekar_client_discard_stale_replies(c, 2000), 1);
    EXPECT_GE(steady_clock::now() - sent, milliseconds(300));  // it waited for the late reply
    EXPECT_EQ(row.exchange(c, 2, resp, 1000), 1);
    EXPECT_EQ(resp[0], 2);
    // Nothing is owed any more: the call returns at once, without a command.
    emu::clear_command_log();
    EXPECT_EQ(vekar_client_discard_stale_replies(c, 2000), 0);
    EXPECT_TRUE(emu::command_log().empty());
    EXPECT_EQ(vekar_unregister_client(c), 0);
  }
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag,
             "[discard_owed_replies] Late reply discarded: ch_name[sp_echo], size[1], still owed[0]\n");
}

// A reply that does not come within the wait is taken as lost, with the
// others owed: the channel is usable again and nothing stays owed. The wait
// ends the time-out after the oldest request's send, not after the call.
TEST(StaleReplies, AReplyThatDoesNotComeInTimeIsTakenAsLost) {
  emu::attach_sp_app("silent", [](const emu::SpMessage&) { return std::optional<emu::SpMessage>(); });
  vekar_client* c = register_client("silent");
  ASSERT_NE(c, nullptr);
  uint8_t resp[4];
  const auto first_sent = steady_clock::now();
  EXPECT_EQ(sync_exchange(c, 1, resp, 50), -ETIMEDOUT);
  EXPECT_EQ(sync_exchange(c, 2, resp, 50), -ETIMEDOUT);
  EXPECT_EQ(vekar_client_discard_stale_replies(c, 150), 0);
  const auto took = steady_clock::now() - first_sent;
  EXPECT_GE(took, milliseconds(150));
  EXPECT_LT(took, milliseconds(240));  // a wait of 150 ms from the call would end at 250 ms
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[discard_owed_replies] Late reply did not come, taken as lost: ch_name[silent], owed[2]\n");
  emu::clear_command_log();
  EXPECT_EQ(vekar_client_discard_stale_replies(c, 100), 0);
  EXPECT_TRUE(emu::command_log().empty());
  EXPECT_EQ(vekar_unregister_client(c), 0);
}

// A reply later than the wait for it (50 ms after its request's send): the
// exchange that takes it finds its own reply behind it and fails rather than
// return the other's; every exchange after that gets its own. With the
// documented call before each exchange one exchange fails at most; without
// it the channel still comes back in step, after two.
TEST(StaleReplies, AReplyLaterThanItsWaitCostsOneExchangeAndShiftsNothing) {
  const struct {
    const char* what;
    bool discard_first;
    int max_failed;
  } rows[] = {{"discarding first", true, 1}, {"without discarding", false, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vekar_client* c = register_client("sp_echo");
    ASSERT_NE(c, nullptr);
    emu::delay_next_replies("sp_echo", 1, milliseconds(55));
    uint8_t resp[4] = {};
    EXPECT_EQ(interrupted([&] { return sync_exchange(c, 100, resp, 50); }), -EINTR);
    int failed = 0;
    int own = 0;
    for (uint8_t k = 1; k <= 10; ++k) {
      if (row.discard_first) {
        EXPECT_GE(vekar_client_discard_stale_replies(c, 50), 0);
      }
      memset(resp, 0, sizeof(resp));
      const int rc = sync_exchange(c, k, resp, 50);
      if (rc == 1) {
        EXPECT_EQ(resp[0], k) << "exchange " << int(k) << " returned another exchange's reply";
        own += resp[0] == k ? 1 : 0;
        continue;
      }
      EXPECT_EQ(own, 0) << "an exchange failed after the channel was in step: " << rc;
      EXPECT_TRUE(rc == -ESTALE || rc == -ETIMEDOUT) << rc;
      ++failed;
    }
    EXPECT_LE(failed, row.max_failed);
    EXPECT_EQ(own, 10 - failed);
    EXPECT_EQ(vekar_unregister_client(c), 0);
    emu::clear_reply_overrides();
    std::this_thread::sleep_for(milliseconds(60));
    vekar::forget_all_owed_replies();
  }
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[check_in_step] Channel was behind, reply not trusted: ch_name[sp_echo], messages dropped[1]\n");
}

TEST(StaleReplies, AnInvalidHandleIsRefused) {
  EXPECT_EQ(vekar_client_discard_stale_replies(nullptr, 0), -EINVAL);
  vekar_client bad{};
  bad.ch = &bad.context;
  EXPECT_EQ(vekar_client_discard_stale_replies(&bad, 0), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[is_valid_vekar_client_handle] Invalid client channel\n");
  EXPECT_TRUE(emu::command_log().empty());
}

}  // namespace
