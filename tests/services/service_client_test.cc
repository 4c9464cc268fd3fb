// The shared system service client: connect and disconnect with the use
// count, the server wait, and what an SP restart leaves behind.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "fake_cryptoapp.h"
#include "log_matchers.h"
#include "notification_thread.h"
#include "timing.h"
#include "transport/driver.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

using services_test::cryptoapp_commands;
using services_test::FakeCryptoApp;
using services_test::kValueMask;
constexpr const char* kTag = "vekarlib";
constexpr const char* kConnect = "[vekar_connect_cryptoapp_service_client_with_timeout] ";

uint32_t users() { return __atomic_load_n(&g_active_service_client_counter, __ATOMIC_SEQ_CST); }
vekar_client* shared() { return __atomic_load_n(&g_service_client, __ATOMIC_SEQ_CST); }
uint8_t ssr_flag() { return __atomic_load_n(&is_SSR_flag, __ATOMIC_SEQ_CST); }

// Restarts the SP once the notification thread watches the link, and waits
// until the shared client's callback has run and the SP is back.
void restart_and_wait_for_callback() {
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::link_state_waiters() > 0; }));
  emu::restart_sp();
  ASSERT_TRUE(vekar_test::wait_until([] { return ssr_flag() != 0; })) << "restart callback not called";
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
}

class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override { app_ = FakeCryptoApp::attach(); }
  void TearDown() override { services_test::wait_for_notification_thread_to_settle(); }
  std::shared_ptr<FakeCryptoApp> app_;
};

TEST_F(ServiceClient, UseCountKeepsTheClientUntilTheLastDisconnect) {
  vekar_client* a = nullptr;
  vekar_client* b = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&a), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(shared(), a);
  EXPECT_EQ(users(), 1u);

  // The second connect asks the link state, then shares the client without
  // registering or waiting.
  emu::clear_command_log();
  ASSERT_EQ(vekar_connect_service_client(&b), 0);
  EXPECT_EQ(b, a);
  EXPECT_EQ(users(), 2u);
  auto log = emu::command_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, VEKAR_IOCTL_LINK_STATE);

  EXPECT_EQ(vekar_disconnect_service_client(b), 0);
  EXPECT_EQ(users(), 1u);
  EXPECT_TRUE(emu::is_registered("cryptoapp"));
  EXPECT_EQ(shared(), a);
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_UNREGISTER_CH).empty());

  EXPECT_EQ(vekar_disconnect_service_client(a), 0);
  EXPECT_EQ(users(), 0u);
  EXPECT_EQ(shared(), nullptr);
  EXPECT_FALSE(emu::is_registered("cryptoapp"));
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_UNREGISTER_CH).size(), 1u);
}

TEST_F(ServiceClient, RefusesBadParameters) {
  EXPECT_EQ(vekar_connect_service_client(nullptr), -EINVAL);
  vekar_client* held = reinterpret_cast<vekar_client*>(0x10);
  EXPECT_EQ(vekar_connect_service_client(&held), -EINVAL);
  EXPECT_EQ(held, reinterpret_cast<vekar_client*>(0x10));
  EXPECT_EQ(vekar_disconnect_service_client(nullptr), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, std::string(kConnect) + "Bad client parameter.\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_disconnect_service_client] client param is NULL.\n");

  vekar_client* c = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&c), 0);
  vekar_client other{};
  EXPECT_EQ(vekar_disconnect_service_client(&other), -EINVAL);
  char expected[128];
  snprintf(expected, sizeof(expected),
           "[vekar_disconnect_service_client] client parameter [%p] different than expected [%p].\n",
           static_cast<void*>(&other), static_cast<void*>(c));
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, expected);
  EXPECT_EQ(users(), 1u);
  EXPECT_EQ(vekar_disconnect_service_client(c), 0);
}

TEST_F(ServiceClient, LinkDownIsRefusedBeforeRegistering) {
  emu::set_link_up(false);
  emu::clear_command_log();
  vekar_client* c = nullptr;
  EXPECT_EQ(vekar_connect_service_client(&c), -ENODEV);
  EXPECT_EQ(c, nullptr);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, std::string(kConnect) + "LINK is DOWN.\n");
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_REGISTER_CH).empty());
}

TEST_F(ServiceClient, FailedRegistrationGivesNoDevice) {
  emu::fail_next(VEKAR_IOCTL_REGISTER_CH, 1, EIO);
  vekar_client* c = nullptr;
  EXPECT_EQ(vekar_connect_service_client(&c), -ENODEV);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(shared(), nullptr);
  EXPECT_EQ(users(), 0u);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, std::string(kConnect) + "vekar register failed.\n");
  // The next connect registers and works.
  EXPECT_EQ(vekar_connect_service_client(&c), 0);
  EXPECT_EQ(vekar_disconnect_service_client(c), 0);
}

TEST_F(ServiceClient, NoServerWithinOneSecondTimesOutAndUnregisters) {
  ASSERT_TRUE(emu::remove_sp_app("cryptoapp"));
  vekar_client* c = nullptr;
  int ret = 0;
  long ms = vekar_test::millis_of([&] { ret = vekar_connect_service_client(&c); });
  EXPECT_EQ(ret, -ETIMEDOUT);
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(shared(), nullptr);
  EXPECT_EQ(users(), 0u);
  EXPECT_EQ(vekar_test::find_logs(kTag, std::string(kConnect) + "Retry wait for server connection [cryptoapp].\n",
                                  ANDROID_LOG_ERROR)
                .size(),
            10u);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, std::string(kConnect) + "Timeout wait for ch CONNECT.\n");
  EXPECT_FALSE(emu::is_registered("cryptoapp"));
  EXPECT_EQ(cryptoapp_commands(VEKAR_IOCTL_UNREGISTER_CH).size(), 1u);
}

TEST_F(ServiceClient, OldClientBailsOutAfterRestartAndANullClientConnectsAnew) {
  vekar_client* old_client = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&old_client), 0);
  ASSERT_NO_FATAL_FAILURE(restart_and_wait_for_callback());
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[service_client_notify_ssr_cb] Service Client SSR callback notified.\n");
  EXPECT_EQ(users(), 0u);
  EXPECT_EQ(shared(), old_client);  // kept as the identity of the released client
  EXPECT_FALSE(emu::is_registered("cryptoapp"));

  emu::clear_command_log();
  uint32_t value = 0;
  EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 2, 3, &value, old_client), -ERESTART);
  EXPECT_EQ(-ERESTART, -85);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_sp_sysparam_read_ext] Bailout on SSR.\n");
  EXPECT_TRUE(emu::command_log().empty());

  // A command given no client connects anew (the flag is cleared), succeeds
  // and lets the new client go again.
  EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 2, 3, &value, nullptr), 0);
  EXPECT_EQ(value, 2u ^ kValueMask);
  EXPECT_EQ(ssr_flag(), 0u);
  EXPECT_EQ(cryptoapp_commands(VEKAR_IOCTL_REGISTER_CH).size(), 1u);
  EXPECT_EQ(cryptoapp_commands(VEKAR_IOCTL_SEND_MESSAGE).size(), 1u);
  EXPECT_EQ(shared(), nullptr);
  EXPECT_EQ(users(), 0u);
}

// A disconnect at count 0 finds the client released by the restart: it is not
// unregistered again, the pointer is cleared, and the call succeeds.
TEST_F(ServiceClient, DisconnectAfterRestartForgetsTheReleasedClient) {
  vekar_client* c = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&c), 0);
  ASSERT_NO_FATAL_FAILURE(restart_and_wait_for_callback());
  emu::clear_command_log();
  EXPECT_EQ(vekar_disconnect_service_client(c), 0);
  EXPECT_EQ(shared(), nullptr);
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_UNREGISTER_CH).empty());
  // A second holder of the old client is told it is not the shared one.
  EXPECT_EQ(vekar_disconnect_service_client(c), -EINVAL);
}

// Once another connect has registered a new shared client, the old one is
// still recognised as stale: nothing is sent on it and it cannot disconnect
// the new one.
TEST_F(ServiceClient, StaleClientAfterReconnectBailsOut) {
  vekar_client* old_client = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&old_client), 0);
  ASSERT_NO_FATAL_FAILURE(restart_and_wait_for_callback());
  vekar_client* fresh = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&fresh), 0);
  ASSERT_EQ(users(), 1u);
  EXPECT_NE(fresh, old_client);  // the released handle is never freed, so never reused
  emu::clear_command_log();
  vekar_sp_health_status status;
  EXPECT_EQ(vekar_check_sp_health_ext(0, &status, old_client), -ERESTART);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_check_sp_health_ext] Bailout on SSR.\n");
  EXPECT_TRUE(emu::command_log().empty());
  EXPECT_EQ(vekar_disconnect_service_client(old_client), -EINVAL);
  EXPECT_EQ(users(), 1u);
  EXPECT_EQ(vekar_check_sp_health_ext(0, &status, fresh), 0);
  EXPECT_EQ(vekar_disconnect_service_client(fresh), 0);
  EXPECT_FALSE(emu::is_registered("cryptoapp"));
}

// Threads loop commands on the shared client, held or connected per call,
// while the SP restarts: every answer that arrives is the caller's own, and a
// held client released by a restart is given back and connected anew.
TEST_F(ServiceClient, ThreadsLoopingCommandsDuringRestarts) {
  constexpr int kThreads = 6;
  constexpr int kRestarts = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> successes{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool hold = t % 2 == 0;
      vekar_client* held = nullptr;
      for (uint32_t i = 0; !stop.load(); ++i) {
        if (hold && held == nullptr && vekar_connect_service_client(&held) != 0) continue;
        const uint32_t arg = static_cast<uint32_t>(t) << 20 | i;
        uint32_t value = 0;
        int ret = vekar_sp_sysparam_read_ext(1, arg, 0, &value, held);
        if (ret == 0) {
          successes.fetch_add(1);
          if (value != (arg ^ kValueMask)) wrong.fetch_add(1);
        } else if (ret == -ERESTART && held != nullptr) {
          vekar_disconnect_service_client(held);
          held = nullptr;
        }
      }
      if (held != nullptr) vekar_disconnect_service_client(held);
    });
  }
  for (int r = 0; r < kRestarts; ++r) {
    const int before = successes.load();
    // A restart at times holds the loops up for 9 s or a multiple of it, and
    // more often when this thread sleeps between its looks: it only yields,
    // and the bound is well past such a hold-up.
    EXPECT_TRUE(vekar_test::wait_until([&] { return successes.load() >= before + 20; }, std::chrono::seconds(60),
                                       std::chrono::microseconds(0)));
    emu::restart_sp();
    EXPECT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  }
  const int before = successes.load();
  EXPECT_TRUE(vekar_test::wait_until([&] { return successes.load() >= before + 20; }, std::chrono::seconds(60),
                                     std::chrono::microseconds(0)));
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(users(), 0u);
  uint32_t value = 0;
  EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 7, 0, &value, nullptr), 0);
  EXPECT_EQ(value, 7u ^ kValueMask);
}

}  // namespace
