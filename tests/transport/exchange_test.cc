// Exchanges on one channel are serialised within the process: threads that
// share a client each get the reply to their own request, whichever of the
// exchange forms they use.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "transport/exchange_guard.h"
#include "transport/messaging.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

constexpr int kThreads = 8;
constexpr int kExchanges = 150;
constexpr uint32_t kTimeoutMs = 2000;

// One exchange of `req` for a reply in `resp`: the reply's size or an error.
using Exchange = std::function<int(vekar_client*, const uint8_t* req, uint32_t req_size, uint8_t* resp)>;

int sync_exchange(vekar_client* c, const uint8_t* req, uint32_t n, uint8_t* resp) {
  return vekar_client_send_message_sync(c, req, n, resp, VEKAR_MAX_MSG_SIZE, kTimeoutMs);
}

int modified_exchange(vekar_client* c, const uint8_t* req, uint32_t n, uint8_t* resp) {
  vekar_dma_info_table table;
  for (auto& e : table.info) e = {-1, 0};
  return vekar_client_send_modified_command(c, req, n, resp, VEKAR_MAX_MSG_SIZE, &table, kTimeoutMs);
}

// The form of the library's own services: send and receive by channel name
// under the channel's exchange guard.
int guarded_exchange(vekar_client* c, const uint8_t* req, uint32_t n, uint8_t* resp) {
  vekar::channel_exchange_guard exchange(c->ch->ch_name);
  int ret = vekar::vekar_send_message(c->ch->ch_name, req, n, kTimeoutMs);
  if (ret < 0) return ret;
  return vekar::vekar_get_message(c->ch->ch_name, resp, VEKAR_MAX_MSG_SIZE, kTimeoutMs);
}

TEST(ChannelExchanges, ThreadsSharingAClientEachGetTheirOwnReply) {
  const struct {
    const char* form;
    Exchange exchange;
  } forms[] = {{"sync", sync_exchange}, {"modified", modified_exchange}, {"guarded", guarded_exchange}};
  vekar_client_info info{"sp_echo", nullptr};
  vekar_client* client = vekar_register_client(&info);
  ASSERT_NE(client, nullptr);
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    std::atomic<int> good{0}, wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kExchanges; ++i) {
          uint8_t req[8], resp[VEKAR_MAX_MSG_SIZE] = {};
          const uint32_t n = 4 + static_cast<uint32_t>((t + i) % 5);  // sizes differ too
          memset(req, 0, sizeof(req));
          req[0] = static_cast<uint8_t>(t);
          memcpy(req + 1, &i, 3);
          int ret = f.exchange(client, req, n, resp);
          if (ret < 0) {
            ++failed;
          } else if (ret == static_cast<int>(n) && memcmp(req, resp, n) == 0) {
            ++good;
          } else {
            ++wrong;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(good.load(), kThreads * kExchanges);
  }
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

// Exchanges on different channels do not wait for each other: one blocked in
// its receive leaves another channel's exchange free to complete.
TEST(ChannelExchanges, OtherChannelsDoNotWait) {
  emu::attach_sp_app("silent", [](const emu::SpMessage&) { return std::optional<emu::SpMessage>(); });
  vekar_client_info silent_info{"silent", nullptr}, echo_info{"sp_echo", nullptr};
  vekar_client* silent = vekar_register_client(&silent_info);
  vekar_client* echo = vekar_register_client(&echo_info);
  ASSERT_TRUE(silent && echo);
  std::thread blocked([&] {
    uint8_t req[1] = {1}, resp[4];
    EXPECT_EQ(vekar_client_send_message_sync(silent, req, 1, resp, sizeof(resp), 3000), -ETIMEDOUT);
  });
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() > 0; }));
  uint8_t req[3] = {1, 2, 3}, resp[4];
  EXPECT_EQ(vekar_client_send_message_sync(echo, req, 3, resp, sizeof(resp), 500), 3);
  EXPECT_EQ(emu::blocked_waiters(), 1);  // the other exchange still waits
  blocked.join();
  EXPECT_EQ(vekar_unregister_client(silent), 0);
  EXPECT_EQ(vekar_unregister_client(echo), 0);
}

// More names in use at once than the guard table has slots: the extra
// exchanges wait for a slot and then complete.
TEST(ChannelExchanges, ManyNamesAtOnceAllComplete) {
  constexpr int kNames = 80;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("many" + std::to_string(i));
  std::atomic<int> inside{0}, done{0};
  std::vector<std::thread> threads;
  std::atomic<bool> release{false};
  for (int i = 0; i < kNames; ++i) {
    threads.emplace_back([&, i] {
      vekar::channel_exchange_guard guard(names[i].c_str());
      ++inside;
      EXPECT_TRUE(vekar_test::wait_until([&] { return release.load(); }));
      ++done;
    });
  }
  EXPECT_TRUE(vekar_test::wait_until([&] { return inside.load() >= 2 * VEKAR_MAX_CHANNELS; }));
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kNames);
}

// Threads take the guards of more names than the table has slots, in turns,
// so slots keep going from one name to another while other threads look the
// names up: at no time do two threads hold one name's guard.
TEST(ChannelExchanges, OneHolderPerNameWhileSlotsChangeNames) {
  constexpr int kNames = 3 * VEKAR_MAX_CHANNELS;
  constexpr int kChurners = 12;
  constexpr int kRounds = 3000;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) names.push_back("churn" + std::to_string(i));
  std::vector<std::atomic<int>> inside(kNames);
  std::atomic<int> doubled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&, t] {
      // A few names shared by every thread, the rest spread out.
      for (int r = 0; r < kRounds; ++r) {
        const int i = (r % 3 == 0) ? r % 4 : (t * 7919 + r * 31) % kNames;
        vekar::channel_exchange_guard guard(names[i].c_str());
        if (inside[i].fetch_add(1) != 0) ++doubled;
        for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        inside[i].fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(doubled.load(), 0);
}

}  // namespace
