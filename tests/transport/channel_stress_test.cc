// Many threads register, exchange messages and unregister while the SP
// restarts every few milliseconds: no deadlock, crash or race, and nothing is
// left behind.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "transport/channels.h"
#include "transport/ssr_notify.h"
#include "transport/ssr_thread_test_access.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

using namespace std::chrono;

constexpr int kThreads = 16;
constexpr int kRounds = 200;

std::atomic<int> g_callback_calls{0};
template <int N>
void counting_cb() {
  ++g_callback_calls;
}
const vekar_ssr_cb kCallbacks[] = {counting_cb<0>, counting_cb<1>, counting_cb<2>, counting_cb<3>,
                                   counting_cb<4>, counting_cb<5>, counting_cb<6>, counting_cb<7>};

size_t os_threads() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

bool notification_thread_running() {
  return vekar::ssr_test_access::thread_started();
}

TEST(ChannelStress, RegisterExchangeUnregisterWhileTheSpRestarts) {
  for (int i = 0; i < kThreads; ++i) emu::attach_echo_app("stress" + std::to_string(i));
  emu::set_boot_delay(milliseconds(1));
  // A sanitizer's helper thread starts with the first thread. The joined
  // thread is still listed while it finishes its exit (join returns once it
  // has cleared its id, and under a user-mode emulator its exit takes
  // longer): the count is taken once it is gone.
  pid_t first = 0;
  std::thread([&first] { first = gettid(); }).join();
  ASSERT_TRUE(vekar_test::wait_until(
      [&] { return access(("/proc/self/task/" + std::to_string(first)).c_str(), F_OK) != 0; }, seconds(5)));
  const size_t threads_before = os_threads();

  std::atomic<bool> running{true};
  std::atomic<int> exchanged{0}, failed{0};
  std::thread restarter([&] {
    while (running) {
      emu::restart_sp();
      std::this_thread::sleep_for(milliseconds(3));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string name = "stress" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        vekar_client_info info{name.c_str(), t % 2 == 0 ? kCallbacks[t / 2] : nullptr};
        vekar_client* client = vekar_register_client(&info);
        ASSERT_NE(client, nullptr) << name << " round " << round;
        for (int m = 0; m < 2; ++m) {
          uint8_t req[64], resp[268];
          for (size_t i = 0; i < sizeof(req); ++i) req[i] = static_cast<uint8_t>(t * 31 + round + m + i);
          const uint32_t size = 1 + static_cast<uint32_t>((round * 13 + m) % 64);
          int rc = vekar_client_send_message_sync(client, req, size, resp, sizeof(resp), 100);
          if (rc >= 0) {
            ASSERT_EQ(rc, static_cast<int>(size));
            ASSERT_EQ(memcmp(req, resp, size), 0);
            ++exchanged;
          } else {
            // Only what a restart can cause.
            ASSERT_TRUE(rc == -ENOTCONN || rc == -ECONNRESET || rc == -ETIMEDOUT) << rc;
            ++failed;
          }
        }
        ASSERT_EQ(vekar_unregister_client(client), 0) << name << " round " << round;
      }
    });
  }
  for (auto& w : workers) w.join();
  running = false;
  restarter.join();
  ASSERT_TRUE(emu::wait_booted(seconds(5)));

  EXPECT_GT(exchanged.load(), 0);
  EXPECT_GT(failed.load(), 0) << "the restarts never met an exchange";
  // A thread that ended by itself may still be on its way out.
  vekar_test::wait_until([&] { return !notification_thread_running() && os_threads() <= threads_before; }, seconds(5));
  EXPECT_FALSE(notification_thread_running());
  EXPECT_EQ(os_threads(), threads_before);
  EXPECT_EQ(vekar::ssr_test_access::callback_count(), 0);
  for (auto cb : vekar::ssr_test_access::callbacks()) EXPECT_EQ(cb, nullptr);
  std::lock_guard<vekar::mutex> lock(vekar::g_ch_lock);
  for (auto* ch : vekar::g_channels) EXPECT_EQ(ch, nullptr);
  for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(emu::is_registered("stress" + std::to_string(i)));
  printf("exchanged %d, failed %d, callbacks called %d\n", exchanged.load(), failed.load(),
         g_callback_calls.load());
}

}  // namespace
