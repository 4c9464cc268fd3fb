// Request and response messaging on the client side: the argument checks, the
// sizes both ways, time-outs, interruption and restarts.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "log_matchers.h"
#include "signals.h"
#include "transport/driver.h"
#include "transport/messaging.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

using namespace std::chrono;
using vekar_test::HasLog;
constexpr const char* kTag = "vekarlib";

// The result is handed back untested, so the caller checks it for null and later unregisters it.
// The info block lives on this function's stack and is gone once the call returns.
vekar_client* register_client(const char* name) {
  vekar_client_info info{name, nullptr};
  return vekar_register_client(&info);
}

// Byte i is i * 7 + 1 modulo 256: 1, 8, 15 and so on, up to 253 at i = 36, then 4 at i = 37. As 7
// is odd, 256 bytes in a row are all different, so a shifted, missing or doubled byte shows up in
// a comparison.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

// ASSERT_EQ needs a void function, and a failure returns from this helper alone: the calling test
// is marked failed but carries on.
void install_sigusr2_handler() { ASSERT_EQ(vekar_test::install_interrupting_sigusr2(vekarlib_signal_handler), 0); }

// An SP app that never answers.
void attach_silent_app(const std::string& name) {
  // An empty optional means no reply at all, which differs from a reply with no bytes. A receive
  // on this channel therefore lasts until its time-out, a signal or a restart ends it.
  emu::attach_sp_app(name, [](const emu::SpMessage&) { return std::optional<emu::SpMessage>(); });
}

// Gives each test its own registered client on the echoing app. If the assertion in SetUp fails,
// GoogleTest skips the test body but still runs TearDown, hence the null test there.
class ClientExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = register_client("sp_echo");
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_ != nullptr) {
      EXPECT_EQ(vekar_unregister_client(client_), 0);
    }
  }
  vekar_client* client_ = nullptr;
};

TEST_F(ClientExchange, RequestSizesOneTo268RoundTrip) {
  for (uint32_t size : {1u, 64u, 268u}) {
    auto req = pattern(size);
    std::vector<uint8_t> resp(268, 0);
    // Drops the commands of the registration and of the previous pass, so that the log holds just
    // this exchange.
    emu::clear_command_log();
    // Success returns the size of the response, not 0. The echo makes that equal to the request
    // size although 268 bytes of room are offered.
    ASSERT_EQ(vekar_client_send_message_sync(client_, req.data(), size, resp.data(), 268, 500),
              static_cast<int>(size));
    EXPECT_TRUE(std::equal(req.begin(), req.end(), resp.begin()));
    auto log = emu::command_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, VEKAR_IOCTL_SEND_MESSAGE);
    EXPECT_EQ(log[0].ch_name, "sp_echo");
    EXPECT_EQ(log[0].buffer_size, size);
    EXPECT_EQ(log[0].timeout_ms, 500u);
    EXPECT_EQ(log[0].payload, req);
    // One exchange is two driver commands, a send and then a get, and the caller's time-out goes
    // into both of them unchanged. It is not split between the two.
    EXPECT_EQ(log[1].code, VEKAR_IOCTL_GET_MESSAGE);
    // The get command carries the room offered (268), while its result is the size of the message
    // that came, such as 1 in the first pass.
    EXPECT_EQ(log[1].buffer_size, 268u);
    EXPECT_EQ(log[1].timeout_ms, 500u);
    EXPECT_EQ(log[1].result, static_cast<int>(size));
  }
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_send_message] Vekar send message cmd: ch_name [sp_echo], buffer_size [268], "
                     "timeout_ms [500]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_get_message] Vekar get message cmd done: ch_name[sp_echo], message size[268]\n"));
}

TEST_F(ClientExchange, ArgumentRulesInOrder) {
  uint8_t req[8] = {}, resp[8] = {};
  vekar_client no_channel{nullptr, {}};
  // A copied client still has ch pointing into the original's context. It must be turned to the
  // copy's own context, or the spoiled field would not be the one that is checked. The two copies
  // below need the same step.
  vekar_client wrong_magic = *client_;
  wrong_magic.ch = &wrong_magic.context;
  wrong_magic.context.magic = 1;
  vekar_client empty_name = *client_;
  empty_name.ch = &empty_name.context;
  empty_name.context.ch_name[0] = '\0';
  vekar_client long_name = *client_;
  long_name.ch = &long_name.context;
  // Fills the whole array and leaves no terminator, so the name has no end within its field.
  memset(long_name.context.ch_name, 'n', sizeof(long_name.context.ch_name));
  struct Case {
    vekar_client* client;
    const void* req;
    uint32_t req_size;
    void* resp;
    uint32_t resp_size;
    const char* msg;
  };
  // The early rows break several rules at once and name the one that must win. Row 1 has
  // everything wrong and reports the client; row 4 has both sizes 0 and reports the request size.
  // The channel rows come last, with valid pointers and sizes, because the channel is looked at
  // after the plain arguments.
  const Case cases[] = {
      {nullptr, nullptr, 0, nullptr, 0, "invalid client param\n"},
      {client_, nullptr, 0, nullptr, 0, "invalid req_ptr param\n"},
      {client_, req, 0, nullptr, 0, "invalid resp_ptr param\n"},
      {client_, req, 0, resp, 0, "invalid req_size [0] param\n"},
      {client_, req, 269, resp, 8, "invalid req_size [269] param\n"},
      {client_, req, 8, resp, 0, "invalid zero response size\n"},
      {&no_channel, req, 8, resp, 8, "invalid ch\n"},
      {&wrong_magic, req, 8, resp, 8, "invalid ch\n"},
      {&empty_name, req, 8, resp, 8, "invalid ch\n"},
      {&long_name, req, 8, resp, 8, "invalid ch name\n"},
  };
  emu::clear_command_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    vekar_platform::log_clear();
    EXPECT_EQ(vekar_client_send_message_sync(c.client, c.req, c.req_size, c.resp, c.resp_size, 100), -EINVAL);
    // Exactly one error is expected: the first broken rule ends the validation, so a row with five
    // bad arguments still logs a single message.
    auto errors = vekar_test::find_logs(kTag, std::string("[vekar_send_message_input_validation] ") + c.msg,
                                        ANDROID_LOG_ERROR);
    EXPECT_EQ(errors.size(), 1u) << vekar_test::dump_logs();
  }
  EXPECT_TRUE(emu::command_log().empty());
}

TEST_F(ClientExchange, ResponseOfExactlyRespSizeIsAcceptedLargerIsRefusedUncopied) {
  auto req = pattern(10);
  std::vector<uint8_t> resp(16, 0xAA);
  EXPECT_EQ(vekar_client_send_message_sync(client_, req.data(), 10, resp.data(), 10, 500), 10);
  EXPECT_TRUE(std::equal(req.begin(), req.end(), resp.begin()));
  // The vector has 16 bytes but the call was told 10. The untouched byte 10 shows that nothing was
  // written past the stated size.
  EXPECT_EQ(resp[10], 0xAA);

  std::fill(resp.begin(), resp.end(), 0xAA);
  // A 10-byte answer meets 9 bytes of room. There is no truncated copy: the call fails and the
  // buffer keeps its fill.
  EXPECT_EQ(vekar_client_send_message_sync(client_, req.data(), 10, resp.data(), 9, 500), -EMSGSIZE);
  EXPECT_TRUE(std::all_of(resp.begin(), resp.end(), [](uint8_t b) { return b == 0xAA; }));
  // The logged ret is what the driver reported, the message size 10, and not the -EMSGSIZE that
  // the caller gets.
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_get_message] Vekar get message cmd failed: ch_name[sp_echo], ret[10]\n"));
  // The refused message is gone: the next exchange gets its own answer.
  auto req2 = pattern(3);
  EXPECT_EQ(vekar_client_send_message_sync(client_, req2.data(), 3, resp.data(), 16, 500), 3);
}

// The room a receive offers the driver: a buffer of 0 is refused, one larger
// than any message offers the largest server request buffer, whatever the
// caller's size (no block of header plus a 4 GiB buffer).
TEST_F(ClientExchange, ReceiveRoomIsBounded) {
  // The second size claims far more than this vector holds. That works here because the copy
  // follows the 20 bytes of the message, not the claimed size.
  std::vector<uint8_t> resp(VEKAR_MAX_SERVER_REQ_BUF + 100, 0xAA);
  for (uint32_t size : {VEKAR_MAX_SERVER_REQ_BUF + 1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    auto req = pattern(20);
    // Send and get are called directly, without the client function, so that the get can be given
    // sizes of its own. The log is cleared between them to leave just the get command.
    ASSERT_EQ(vekar::vekar_send_message("sp_echo", req.data(), 20, 500), 0);
    emu::clear_command_log();
    EXPECT_EQ(vekar::vekar_get_message("sp_echo", resp.data(), size, 500), 20);
    EXPECT_TRUE(std::equal(req.begin(), req.end(), resp.begin()));
    auto gets = emu::command_log(VEKAR_IOCTL_GET_MESSAGE);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].buffer_size, static_cast<uint32_t>(VEKAR_MAX_SERVER_REQ_BUF));
  }
  emu::clear_command_log();
  // The zero size is refused before the driver is called, as the empty command log below confirms.
  EXPECT_EQ(vekar::vekar_get_message("sp_echo", resp.data(), 0, 500), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_get_message] Vekar get message cmd failed: invalid zero buffer size, ch_name[sp_echo]\n"));
  EXPECT_TRUE(emu::command_log().empty());
}

TEST(ClientMessages, EmptyResponseIsNoData) {
  // The optional holds a message here, but one without payload. The receive is therefore answered
  // at once, with zero bytes, instead of running into its time-out.
  emu::attach_sp_app("empty_app", [](const emu::SpMessage&) { return std::optional<emu::SpMessage>(emu::SpMessage{}); });
  vekar_client* client = register_client("empty_app");
  ASSERT_NE(client, nullptr);
  uint8_t req[4] = {1}, resp[4] = {0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(vekar_client_send_message_sync(client, req, 4, resp, 4, 500), -ENODATA);
  EXPECT_EQ(resp[0], 0x55);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_get_message] Vekar get message cmd failed: invalid zero size message, "
                     "ch_name[empty_app]\n"));
  // The error is logged twice, first with its reason and then with the final code: 61 is ENODATA
  // on Linux.
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_get_message] Vekar get message cmd failed: ch_name[empty_app], ret[-61]\n"));
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

TEST(ClientMessages, TimeOutAppliesAndZeroWaitsWithoutLimit) {
  attach_silent_app("silent");
  emu::delay_sp_reply("sp_echo", milliseconds(300));
  vekar_client* silent = register_client("silent");
  vekar_client* echo = register_client("sp_echo");
  ASSERT_NE(silent, nullptr);
  ASSERT_NE(echo, nullptr);
  uint8_t req[4] = {9, 8, 7, 6}, resp[4] = {};

  auto t0 = steady_clock::now();
  EXPECT_EQ(vekar_client_send_message_sync(silent, req, 4, resp, 4, 100), -ETIMEDOUT);
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(100));
  // The upper bound is loose, ten times the limit, so that a busy machine does not fail the test
  // while a wait without end still would.
  EXPECT_LT(took, milliseconds(1000));
  // The ioctl itself returns -1 and the reason comes from errno, logged negated: 110 is ETIMEDOUT
  // on Linux. The caller gets that negated errno, not the -1.
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ioctl] IOCTL failed: ret[-1], error [-110]\n"));

  t0 = steady_clock::now();
  EXPECT_EQ(vekar_client_send_message_sync(echo, req, 4, resp, 4, 0), 4);  // 0: no limit
  // The app holds its reply back for 300 ms. A zero taken as "do not wait" would have returned
  // long before that.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
  EXPECT_EQ(resp[3], 6);

  t0 = steady_clock::now();
  EXPECT_EQ(vekar_client_send_message_sync(echo, req, 4, resp, 4, 2000), 4);  // delay within the limit
  EXPECT_GE(steady_clock::now() - t0, milliseconds(300));
  EXPECT_EQ(vekar_unregister_client(silent), 0);
  EXPECT_EQ(vekar_unregister_client(echo), 0);
}

TEST(ClientMessages, SignalInterruptsTheWait) {
  install_sigusr2_handler();
  attach_silent_app("silent");
  vekar_client* client = register_client("silent");
  ASSERT_NE(client, nullptr);
  // std::async gives no access to its thread, so the waiter passes its own thread id out through
  // this promise.
  std::promise<pthread_t> self;
  auto waiter = std::async(std::launch::async, [&] {
    self.set_value(pthread_self());
    uint8_t req[1] = {1}, resp[1];
    // With time-out 0 and an app that stays silent, the signal is what has to end this call.
    return vekar_client_send_message_sync(client, req, 1, resp, 1, 0);
  });
  pthread_t tid = self.get_future().get();
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() > 0; }));
  // A waiter was counted just before; that the call is still running 20 ms later shows that it
  // really blocks and has not failed early.
  ASSERT_EQ(waiter.wait_for(milliseconds(20)), std::future_status::timeout);
  // A signal that lands just before the thread enters the wait interrupts
  // nothing: repeat it until the call has returned.
  for (int i = 0; i < 500 && waiter.wait_for(milliseconds(10)) != std::future_status::ready; ++i) {
    // pthread_kill aims at the waiting thread. A signal sent to the whole process could be taken
    // by another thread and leave the wait alone.
    pthread_kill(tid, SIGUSR2);
  }
  ASSERT_EQ(waiter.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), -EINTR);
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

TEST(ClientMessages, RestartFailsTheWaitKeepsTheRegistrationAndDropsPendingReplies) {
  attach_silent_app("silent");
  // Keeps the SP down for a while after a restart, so that the send further down meets it while it
  // is still booting.
  emu::set_boot_delay(milliseconds(50));
  vekar_client* silent = register_client("silent");
  vekar_client* echo = register_client("sp_echo");
  ASSERT_NE(silent, nullptr);
  ASSERT_NE(echo, nullptr);
  auto waiter = std::async(std::launch::async, [&] {
    uint8_t req[1] = {1}, resp[1];
    return vekar_client_send_message_sync(silent, req, 1, resp, 1, 0);
  });
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() > 0; }));
  ASSERT_EQ(waiter.wait_for(milliseconds(20)), std::future_status::timeout);
  // The restart is asked for through the library while the other thread is blocked in its receive.
  // That receive must end with -ECONNRESET, although it has no time limit.
  EXPECT_EQ(vekar_restart_sp_subsystem(), 0);
  ASSERT_EQ(waiter.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), -ECONNRESET);

  // While the SP boots nothing can be sent.
  uint8_t req[2] = {4, 2}, resp[2] = {};
  EXPECT_EQ(vekar_client_send_message_sync(echo, req, 2, resp, 2, 100), -ENOTCONN);
  ASSERT_TRUE(emu::wait_booted(seconds(5)));
  // Neither client has registered again since the restart, so these entries are the ones made at
  // the start of the test.
  EXPECT_TRUE(emu::is_registered("silent"));
  EXPECT_TRUE(emu::is_registered("sp_echo"));

  // A reply still waiting at the restart is dropped with the SP's state.
  emu::delay_sp_reply("sp_echo", milliseconds(200));
  // Sends without a matching get, which leaves the reply pending on the channel. It counts as
  // pending even while its 200 ms delay is still running.
  ASSERT_EQ(vekar::vekar_send_message("sp_echo", req, 2, 100), 0);
  EXPECT_EQ(emu::pending_for_ap("sp_echo"), 1u);
  emu::restart_sp();
  ASSERT_TRUE(emu::wait_booted(seconds(5)));
  EXPECT_EQ(emu::pending_for_ap("sp_echo"), 0u);
  // The 300 ms limit is longer than the reply's 200 ms delay, so a reply that had survived the
  // restart would have been received here.
  EXPECT_EQ(vekar::vekar_get_message("sp_echo", resp, 2, 300), -ETIMEDOUT);

  emu::delay_sp_reply("sp_echo", milliseconds(0));
  // The client registered before both restarts can still exchange messages.
  EXPECT_EQ(vekar_client_send_message_sync(echo, req, 2, resp, 2, 500), 2);
  EXPECT_EQ(vekar_unregister_client(silent), 0);
  EXPECT_EQ(vekar_unregister_client(echo), 0);
}

TEST(ClientMessages, DriverFailuresPassThroughAndAFailedSendSkipsTheReceive) {
  vekar_client* client = register_client("sp_echo");
  ASSERT_NE(client, nullptr);
  uint8_t req[2] = {1, 2}, resp[2];
  // Makes the next send command fail with EIO. The get log must then stay empty: waiting for an
  // answer to a request that was not sent would be pointless.
  emu::fail_next(VEKAR_IOCTL_SEND_MESSAGE, 1, EIO);
  emu::clear_command_log();
  EXPECT_EQ(vekar_client_send_message_sync(client, req, 2, resp, 2, 100), -EIO);
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_GET_MESSAGE).empty());
  // The "done" message appears for a failed send too, with the code in ret: 5 is EIO on Linux.
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_send_message] Vekar send message cmd done: ch_name[sp_echo], ret[-5]\n"));
  emu::fail_next(VEKAR_IOCTL_GET_MESSAGE, 1, EPIPE);
  // This time the send goes through and the receive fails, so the error of the second step is
  // returned as it is.
  EXPECT_EQ(vekar_client_send_message_sync(client, req, 2, resp, 2, 100), -EPIPE);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_get_message] Vekar get message cmd failed: ch_name[sp_echo], ret[-32]\n"));
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

// While debug messages are not logged, an exchange that succeeds offers the
// log nothing: its progress messages are not even formatted into a call. With
// them logged, each is there, in order.
TEST(ClientMessages, ProgressMessagesOnlyWhenDebugMessagesAreLogged) {
  vekar_client_info info{"sp_echo", nullptr};
  vekar_client* client = vekar_register_client(&info);
  ASSERT_NE(client, nullptr);
  uint8_t req[3] = {1, 2, 3}, resp[3];
  // Capture is switched off before asking whether debug messages are logged, and back on before
  // the skip so that the setting does not leak into later tests.
  vekar_platform::log_set_capture(false);
  if (__android_log_is_loggable(ANDROID_LOG_DEBUG, kTag, ANDROID_LOG_VERBOSE)) {
    vekar_platform::log_set_capture(true);
    GTEST_SKIP() << "debug messages are shown here (ANDROID_LOG_TAGS)";
  }
  // The difference between two readings is compared, since the counter may already have moved
  // before this point.
  const unsigned long before = vekar_platform::log_print_calls();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vekar_client_send_message_sync(client, req, 3, resp, 3, 1000), 3);
  EXPECT_EQ(vekar_platform::log_print_calls() - before, 0u);
  vekar_platform::log_set_capture(true);
  vekar_platform::log_clear();
  EXPECT_EQ(vekar_client_send_message_sync(client, req, 3, resp, 3, 1000), 3);
  std::vector<std::string> texts;
  for (const auto& e : vekar_platform::log_entries()) {
    if (e.prio == ANDROID_LOG_DEBUG && e.tag == kTag) texts.push_back(e.text);
  }
  // A successful exchange gives five lines: the send's start, its ioctl, its end, then the get's
  // ioctl and its end. The get has no start line. The second command ID is above 2147483647, so
  // IDs are printed as unsigned numbers.
  const std::vector<std::string> want = {
      "[vekar_send_message] Vekar send message cmd: ch_name [sp_echo], buffer_size [3], timeout_ms [1000]\n",
      "[vekar_ioctl] vekar_ioctl: command ID [1076384749]\n",
      "[vekar_send_message] Vekar send message cmd done: ch_name[sp_echo], ret[0]\n",
      "[vekar_ioctl] vekar_ioctl: command ID [3223868400]\n",
      "[vekar_get_message] Vekar get message cmd done: ch_name[sp_echo], message size[3]\n",
  };
  EXPECT_EQ(texts, want);
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

TEST(ClientMessages, LongNameIsCutInTheCommand) {
  // The send and get commands carry at most 31 characters of a name.
  const std::string n40(40, 'q');
  uint8_t req[1] = {1};
  emu::clear_command_log();
  // The result is ignored on purpose: what matters is the name in the command that reached the
  // driver, 31 of the 40 characters.
  vekar::vekar_send_message(n40.c_str(), req, 1, 10);
  auto log = emu::command_log(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ch_name, std::string(31, 'q'));
}

}  // namespace
