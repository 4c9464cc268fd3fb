// A handle outlives every call inside it: unregistering a handle that another
// thread is blocked in is refused with -EBUSY (the handle stays registered
// and usable), and the blocked call later returns on memory that is still
// the handle's, whatever wakes it (a request, an SP restart, a signal).
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "log_matchers.h"
#include "transport/driver.h"
#include "vekar.h"

namespace {

using namespace std::chrono;
constexpr const char* kTag = "vekarlib";

void on_signal(int) {}

void install_signal() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
}

// Whether the driver has received a command `code` on `channel`.
bool received(uint32_t code, const char* channel) {
  for (const auto& r : emu::command_log(code)) {
    if (r.ch_name == channel) return true;
  }
  return false;
}

// A thread running `call` once; the constructor returns once a driver wait
// is blocked and (with a channel) the command `code` on `channel` has been
// answered (the log records a command when it has been answered).
class Blocked {
 public:
  template <typename Call>
  Blocked(Call call, uint32_t code = 0, const char* channel = nullptr) : thread_([this, call] {
    result_ = call();
    done_ = true;
  }) {
    while (!done_ && ((channel != nullptr && !received(code, channel)) ||
                      emu::blocked_waiters() <= emu::link_state_waiters())) {
      std::this_thread::yield();
    }
  }
  ~Blocked() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Waits for the call to return (signalling it when `interrupt`).
  int finish(bool interrupt) {
    while (!done_) {
      if (interrupt) pthread_kill(thread_.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(milliseconds(5));
    }
    thread_.join();
    return result_;
  }

 private:
  std::atomic<bool> done_{false};
  int result_ = 0;
  std::thread thread_;
};

// How the blocked call is woken once its unregistration was refused.
enum class Wake { Request, Restart, Signal };

TEST(HandleLifetime, UnregisteringAServerBlockedInItIsRefusedAndTheCallEndsSafely) {
  install_signal();
  const struct {
    const char* what;
    Wake wake;
    int expected;  // the blocked call's result
  } rows[] = {{"a request", Wake::Request, 3}, {"an SP restart", Wake::Restart, -ECONNRESET},
              {"a signal", Wake::Signal, -EINTR}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(emu::wait_booted(seconds(5)));
    vekar_service_info info{"ap_server", nullptr};
    vekar_service* srv = vekar_register_service(&info);
    ASSERT_NE(srv, nullptr);
    Blocked blocked([srv] { return vekar_server_get_next_request_size(srv); });
    EXPECT_EQ(vekar_unregister_service(srv), -EBUSY);
    EXPECT_TRUE(emu::is_registered("ap_server"));  // nothing was sent to the driver
    switch (row.wake) {
      case Wake::Request:
        EXPECT_EQ(emu::sp_client_send("ap_server", {1, 2, 3}), 0);
        break;
      case Wake::Restart:
        emu::restart_sp();
        break;
      case Wake::Signal:
        break;
    }
    EXPECT_EQ(blocked.finish(row.wake == Wake::Signal), row.expected);
    EXPECT_EQ(srv->ch->magic, VEKAR_CH_MAGIC);  // the handle is still the caller's
    EXPECT_EQ(vekar_unregister_service(srv), 0);
    EXPECT_FALSE(emu::is_registered("ap_server"));
  }
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[vekar_unregister_service] Vekar unregister server: a call is still inside the handle\n");
}

TEST(HandleLifetime, UnregisteringAClientThatIsExchangingIsRefusedUntilTheExchangeEnds) {
  install_signal();
  ASSERT_TRUE(emu::wait_booted(seconds(5)));
  emu::attach_sp_app("silent_app", [](const emu::SpMessage&) { return std::optional<emu::SpMessage>(); });
  vekar_client_info info{"silent_app", nullptr};
  vekar_client* c = vekar_register_client(&info);
  ASSERT_NE(c, nullptr);
  emu::clear_command_log();
  Blocked blocked(
      [c] {
        const uint8_t req = 7;
        uint8_t resp[4];
        return vekar_client_send_message_sync(c, &req, 1, resp, sizeof(resp), 0);  // no time-out
      },
      VEKAR_IOCTL_SEND_MESSAGE, "silent_app");
  ASSERT_FALSE(blocked.done());
  EXPECT_EQ(vekar_unregister_client(c), -EBUSY);
  EXPECT_TRUE(emu::is_registered("silent_app"));
  EXPECT_EQ(blocked.finish(true), -EINTR);
  EXPECT_EQ(c->ch->magic, VEKAR_CH_MAGIC);
  EXPECT_EQ(vekar_unregister_client(c), 0);
  emu::remove_sp_app("silent_app");
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[vekar_unregister_client] Vekar unregister client: a call is still inside the handle\n");
}

}  // namespace
