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
#include "vekar.h"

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
  while (!done && emu::blocked_waiters() == 0) std::this_thread::yield();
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
// others owed: the channel is usable again and nothing stays owed.
TEST(StaleReplies, AReplyThatDoesNotComeInTimeIsTakenAsLost) {
  emu::attach_sp_app("silent", [](const emu::SpMessage&) { return std::optional<emu::SpMessage>(); });
  vekar_client* c = register_client("silent");
  ASSERT_NE(c, nullptr);
  uint8_t resp[4];
  EXPECT_EQ(sync_exchange(c, 1, resp, 50), -ETIMEDOUT);
  EXPECT_EQ(sync_exchange(c, 2, resp, 50), -ETIMEDOUT);
  const auto start = steady_clock::now();
  EXPECT_EQ(vekar_client_discard_stale_replies(c, 100), 0);
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[discard_owed_replies] Late reply did not come, taken as lost: ch_name[silent], owed[2]\n");
  emu::clear_command_log();
  EXPECT_EQ(vekar_client_discard_stale_replies(c, 100), 0);
  EXPECT_TRUE(emu::command_log().empty());
  EXPECT_EQ(vekar_unregister_client(c), 0);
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
