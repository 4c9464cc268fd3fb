// SP reset through the SP kernel: the server wait, the request, and the wait
// for the restart notification.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "log_matchers.h"
#include "notification_thread.h"
#include "timing.h"
#include "transport/driver.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

constexpr const char* kTag = "vekarlib";
constexpr const char* kReset = "[vekar_reset_sp_subsystem] ";

std::vector<emu::CommandRecord> sp_kernel_commands(uint32_t code) {
  std::vector<emu::CommandRecord> out;
  for (auto& rec : emu::command_log(code)) {
    if (rec.ch_name == "sp_kernel") out.push_back(rec);
  }
  return out;
}

// Restarts the SP once the reset call has begun to wait for the restart.
std::thread restart_when_waiting() {
  return std::thread([] {
    EXPECT_TRUE(vekar_test::wait_until(
        [] { return !vekar_test::find_logs(kTag, std::string(kReset) + "Wait for SSR detection...\n").empty(); }));
    EXPECT_TRUE(vekar_test::wait_until([] { return emu::link_state_waiters() > 0; }));
    emu::restart_sp();
  });
}

int detected_ms() {
  for (auto& e : vekar_platform::log_entries()) {
    int ms = -1;
    if (sscanf(e.text.c_str(), "[vekar_reset_sp_subsystem] SSR detected in [%d] msec.\n", &ms) == 1) return ms;
  }
  return -1;
}

TEST(SpReset, RestartSeenSoonAfterTheRequest) {
  struct Case {
    const char* name;
    bool reply;
    int send_errno;
  };
  // The reply's content, a missing reply and a failed send do not change the
  // result: the wait for the restart runs in every case.
  for (const Case c : {Case{"reply", true, 0}, Case{"no reply", false, 0}, Case{"send fails", true, EIO}}) {
    SCOPED_TRACE(c.name);
    vekar_platform::log_clear();
    emu::clear_command_log();
    emu::attach_sp_app("sp_kernel", [reply = c.reply](const emu::SpMessage&) -> std::optional<emu::SpMessage> {
      if (!reply) return std::nullopt;
      emu::SpMessage m;
      m.payload = {0xFF, 0xFF, 0xFF, 0xFF};
      return m;
    });
    if (c.send_errno != 0) emu::fail_next(VEKAR_IOCTL_SEND_MESSAGE, 1, c.send_errno);
    std::thread restarter = restart_when_waiting();
    EXPECT_EQ(vekar_reset_sp_subsystem(), 0);
    restarter.join();
    EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, std::string(kReset) + "Wait for server connection.\n");
    EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, std::string(kReset) + "Server connected in [0] msec.\n");
    const int ms = detected_ms();
    EXPECT_GE(ms, 0) << vekar_test::dump_logs();
    EXPECT_LT(ms, 1000);
    auto sends = sp_kernel_commands(VEKAR_IOCTL_SEND_MESSAGE);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].payload, (std::vector<uint8_t>{'T', 'S', 'E', 'R'}));
    EXPECT_EQ(sends[0].timeout_ms, 1000u);
    auto gets = sp_kernel_commands(VEKAR_IOCTL_GET_MESSAGE);
    ASSERT_EQ(gets.size(), c.send_errno == 0 ? 1u : 0u);
    if (!gets.empty()) {
      EXPECT_EQ(gets[0].buffer_size, 4u);
      EXPECT_EQ(gets[0].timeout_ms, 1000u);
    }
    EXPECT_EQ(sp_kernel_commands(VEKAR_IOCTL_UNREGISTER_CH).size(), 1u);
    EXPECT_FALSE(emu::is_registered("sp_kernel"));
    ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
    services_test::wait_for_notification_thread_to_settle();
  }
}

// The emulated SP kernel answers and restarts once its reply is taken. It
// restarts at once, so the notification thread is made to watch the link
// first (see the vekarctl reset test).
TEST(SpReset, TheSpKernelRestartsTheSp) {
  vekar_client* watcher = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&watcher), 0);
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::link_state_waiters() > 0; }));
  const uint64_t boots = emu::boot_count();
  EXPECT_EQ(vekar_reset_sp_subsystem(), 0);
  const int ms = detected_ms();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(sp_kernel_commands(VEKAR_IOCTL_GET_MESSAGE).at(0).result, 4);
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  EXPECT_EQ(emu::boot_count(), boots + 1);
  EXPECT_EQ(__atomic_load_n(&is_SSR_flag, __ATOMIC_SEQ_CST), 1);  // the shared client saw it too
  EXPECT_EQ(vekar_disconnect_service_client(watcher), 0);
  services_test::wait_for_notification_thread_to_settle();
}

TEST(SpReset, NoServerGivesFaultAfterAboutOneSecond) {
  ASSERT_TRUE(emu::remove_sp_app("sp_kernel"));
  int ret = 0;
  long ms = vekar_test::millis_of([&] { ret = vekar_reset_sp_subsystem(); });
  EXPECT_EQ(ret, -EFAULT);
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(vekar_test::find_logs(kTag, std::string(kReset) + "Retry wait for server connection.\n",
                                  ANDROID_LOG_ERROR)
                .size(),
            10u);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, std::string(kReset) + "Timeout for server connection [sp_kernel].\n");
  EXPECT_TRUE(sp_kernel_commands(VEKAR_IOCTL_SEND_MESSAGE).empty());
  EXPECT_FALSE(emu::is_registered("sp_kernel"));
}

TEST(SpReset, FailedRegistrationGivesFault) {
  emu::fail_next(VEKAR_IOCTL_REGISTER_CH, 1, EIO);
  EXPECT_EQ(vekar_reset_sp_subsystem(), -EFAULT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, std::string(kReset) + "vekar_register_client failed.\n");
}

}  // namespace
