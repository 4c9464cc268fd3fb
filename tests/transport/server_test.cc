// The server side: registration, the request cycle and its states, request
// buffer limits, and the SP-side client that feeds an AP server.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "log_matchers.h"
#include "transport/driver.h"
#include "vekar.h"

namespace {

using namespace std::chrono;
using vekar_test::HasLog;
constexpr const char* kTag = "vekarlib";
// The AP service and the emulated SP client meet through this name: the service registers it, and
// the emu::sp_client calls address it.
constexpr const char* kName = "ap_server";

// Bytes rise by 3 and wrap at 256: seed 1 gives 1, 4, 7, and with seed 5 the byte at index 84 is 5
// + 252 = 257, stored as 1. Different seeds let a cycle notice data left over from an earlier one.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 3);
  return v;
}

// Gives each test a freshly registered service and unregisters it afterwards. The tests follow the
// channel state: 1 after registration, 2 once the size of the next request is known, 3 once the
// request is read, 4 once the response is sent. From 4 the next size query leads back to 2.
class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    vekar_service_info info{kName, nullptr};
    service_ = vekar_register_service(&info);
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    // Null when registration failed in SetUp, or when a test has unregistered the service itself
    // and cleared the pointer.
    if (service_ != nullptr) {
      EXPECT_EQ(vekar_unregister_service(service_), 0);
    }
  }
  uint32_t state() const { return service_->ch->state; }
  // Runs one full cycle for a request of `size` bytes; returns the response the SP side got.
  std::vector<uint8_t> cycle(size_t size, uint8_t seed) {
    auto req = pattern(size, seed);
    // The request is queued first because the size query blocks until there is one, and both sides
    // run on this thread.
    EXPECT_EQ(emu::sp_client_send(kName, req), 0);
    EXPECT_EQ(vekar_server_get_next_request_size(service_), static_cast<int>(size));
    EXPECT_EQ(state(), 2u);
    std::vector<uint8_t> buf(4094);
    // The return value is the length of the request, not the capacity of the buffer: 20 for a
    // 20-byte request read into 4094 bytes.
    EXPECT_EQ(vekar_server_wait_for_request(service_, buf.data(), 4094), static_cast<int>(size));
    EXPECT_EQ(state(), 3u);
    EXPECT_TRUE(std::equal(req.begin(), req.end(), buf.begin()));
    // The response is the request reversed, so for longer requests a mere echo of the incoming
    // data would not match.
    std::vector<uint8_t> resp(req.rbegin(), req.rend());
    EXPECT_EQ(vekar_server_send_response(service_, resp.data(), static_cast<uint32_t>(resp.size())),
              static_cast<int>(resp.size()));
    EXPECT_EQ(state(), 4u);
    emu::SpMessage got;
    EXPECT_EQ(emu::sp_client_receive(kName, &got, milliseconds(1000)), static_cast<int>(resp.size()));
    EXPECT_EQ(got.payload, resp);
    return got.payload;
  }
  vekar_service* service_ = nullptr;
};

TEST_F(Server, RegistrationFillsTheHandle) {
  EXPECT_EQ(service_->ch, &service_->context);
  EXPECT_EQ(service_->next_req_size, 0u);
  EXPECT_EQ(service_->ch->magic, 0x564B4152u);
  EXPECT_EQ(state(), 1u);
  EXPECT_TRUE(emu::is_registered(kName));
  // The text is matched only up to "0x" because the pid that follows differs from run to run.
  EXPECT_EQ(vekar_test::count_logs_containing("[vekar_register_service] Vekar register service: Channel name "
                                              "[ap_server], pid [0x"),
            1u);
}

// Three cycles in a row on one handle, with 268 bytes, the largest request that can be read, in
// the middle. The change from 268 to 1 shows that neither the size nor the data of the previous
// request carries over.
TEST_F(Server, CycleRunsOneTwoThreeFourTwo) {
  cycle(20, 1);
  cycle(268, 5);  // from state 4 back to 2
  cycle(1, 9);
  // The size query logs next_req_size once on entry and once when done. The third query enters
  // with 268 from the second cycle and finishes with 1.
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_server_get_next_request_size] Vekar server get next request cmd: "
                     "ch_name[ap_server], next_req_size[268]\n"));  // the previous size
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_server_get_next_request_size] Vekar get next request size done: Channel name "
                     "[ap_server], next_req_size [1]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_server_wait_for_request] Vekar server wait for request: Channel name: [ap_server], "
                     "actual request size:[20]\n"));
  auto gets = emu::command_log(VEKAR_IOCTL_GET_MESSAGE);
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].timeout_ms, 0u);  // the server side waits without limit
  EXPECT_EQ(gets[0].buffer_size, 4094u);
  auto sends = emu::command_log(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].timeout_ms, 0u);
}

// Walks one cycle and, in each state, tries the steps that do not belong there. Each must fail
// with -EINVAL and its own message, and leave the state as it was, which is shown by the proper
// next step still working.
TEST_F(Server, EveryStepOutOfOrderIsRefusedAndChangesNothing) {
  const std::string next_msg = "[vekar_server_get_next_request_size] Vekar server get next request size: Invalid "
                               "channel state\n";
  const std::string wait_msg = "[vekar_server_wait_for_request] Vekar server wait for request: Invalid channel "
                               "state\n";
  const std::string resp_msg = "[vekar_send_response_input_validation] invalid channel state\n";
  uint8_t buf[300];
  uint8_t resp[4] = {1, 2, 3, 4};
  auto refuse_wait = [&] {
    // Cleared before every attempt, since the same refusals recur in several states and an older
    // line would otherwise satisfy the check. The command log is left alone here because the test
    // counts commands across all states.
    vekar_platform::log_clear();
    EXPECT_EQ(vekar_server_wait_for_request(service_, buf, sizeof(buf)), -EINVAL);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, wait_msg));
  };
  auto refuse_resp = [&] {
    vekar_platform::log_clear();
    EXPECT_EQ(vekar_server_send_response(service_, resp, sizeof(resp)), -EINVAL);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, resp_msg));
  };
  auto refuse_next = [&] {
    vekar_platform::log_clear();
    EXPECT_EQ(vekar_server_get_next_request_size(service_), -EINVAL);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, next_msg));
  };
  // Removes the register command issued by SetUp, so that the log can be expected empty after the
  // refusals in state 1.
  emu::clear_command_log();
  // State 1: only the size may be read.
  refuse_wait();
  refuse_resp();
  EXPECT_EQ(state(), 1u);
  EXPECT_TRUE(emu::command_log().empty());

  ASSERT_EQ(emu::sp_client_send(kName, pattern(8)), 0);
  ASSERT_EQ(vekar_server_get_next_request_size(service_), 8);
  // State 2: only the request may be read.
  refuse_next();
  refuse_resp();
  EXPECT_EQ(state(), 2u);

  ASSERT_EQ(vekar_server_wait_for_request(service_, buf, sizeof(buf)), 8);
  // State 3: only a response may be sent.
  refuse_next();
  refuse_wait();
  EXPECT_EQ(state(), 3u);

  ASSERT_EQ(vekar_server_send_response(service_, resp, sizeof(resp)), 4);
  // State 4: a second response is refused; so is a request without its size.
  refuse_resp();
  refuse_wait();
  EXPECT_EQ(state(), 4u);
  // The single send is the accepted response. None of the refused ones, in states 1, 2 and 4, got
  // as far as the driver.
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_SEND_MESSAGE).size(), 1u);
}

TEST_F(Server, RequestBufferLimits) {
  ASSERT_EQ(emu::sp_client_send(kName, pattern(20)), 0);
  ASSERT_EQ(vekar_server_get_next_request_size(service_), 20);
  // One byte more than the largest buffer size accepted, so the 4095 case names memory that really
  // exists.
  std::vector<uint8_t> buf(4095);
  struct Case {
    void* req;
    uint32_t size;
    const char* msg;
  };
  // One announced request of 20 bytes bounds the buffer from both sides: at least 20 and at most
  // 4094. Both violations use the same wording, so the 4095 case also reports "expected [20]".
  const Case refused[] = {
      {nullptr, 100, "[vekar_server_wait_for_request] Vekar server wait for request: Invalid request buffer\n"},
      {buf.data(), 4095,
       "[vekar_server_wait_for_request] Vekar server wait for request: Invalid buffer size, expected [20] - actual "
       "[4095]\n"},
      {buf.data(), 19,
       "[vekar_server_wait_for_request] Vekar server wait for request: Invalid buffer size, expected [20] - actual "
       "[19]\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.msg);
    vekar_platform::log_clear();
    EXPECT_EQ(vekar_server_wait_for_request(service_, c.req, c.size), -EINVAL);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, c.msg));
    // Staying in state 2 lets the following case, and finally the valid read, work on the same
    // request without a new size query.
    EXPECT_EQ(state(), 2u);
  }
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_GET_MESSAGE).empty());
  EXPECT_EQ(vekar_server_wait_for_request(service_, buf.data(), 4094), 20);
  // Exactly the announced size is enough too.
  uint8_t resp[1] = {0};
  // The response completes the cycle; in state 3 the next size query would be refused.
  ASSERT_EQ(vekar_server_send_response(service_, resp, 1), 1);
  ASSERT_EQ(emu::sp_client_send(kName, pattern(33)), 0);
  ASSERT_EQ(vekar_server_get_next_request_size(service_), 33);
  EXPECT_EQ(vekar_server_wait_for_request(service_, buf.data(), 33), 33);
}

// The size query may announce more than can be read: 300 is reported as it is, and the limit of
// 268 applies only when the message is fetched.
TEST_F(Server, RequestAbove268IsRefusedUncopiedAndTheStateStays) {
  ASSERT_EQ(emu::sp_client_send(kName, pattern(300)), 0);
  ASSERT_EQ(vekar_server_get_next_request_size(service_), 300);
  // The filler makes any write to the buffer visible, even one that stops short of the full
  // request.
  std::vector<uint8_t> buf(4094, 0xEE);
  EXPECT_EQ(vekar_server_wait_for_request(service_, buf.data(), 4094), -EMSGSIZE);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(state(), 2u);
  // ret[300] is the size the driver answered with. The library turns it into -EMSGSIZE for the
  // caller.
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_get_message] Vekar get message cmd failed: ch_name[ap_server], ret[300]\n"));
}

TEST_F(Server, ResponseArgumentRulesInOrder) {
  ASSERT_EQ(emu::sp_client_send(kName, pattern(4)), 0);
  ASSERT_EQ(vekar_server_get_next_request_size(service_), 4);
  uint8_t buf[4];
  ASSERT_EQ(vekar_server_wait_for_request(service_, buf, 4), 4);
  vekar_service no_channel{nullptr, 0, {}};
  // The copy's ch still points at the original's context, so it is redirected to its own.
  // Otherwise the checks would look at the intact original, and the response would be accepted.
  // The copies are taken in state 3, so the state rule is not what refuses them.
  vekar_service wrong_magic = *service_;
  wrong_magic.ch = &wrong_magic.context;
  wrong_magic.context.magic = 0;
  vekar_service empty_name = *service_;
  empty_name.ch = &empty_name.context;
  empty_name.context.ch_name[0] = '\0';
  // One byte above the limit of 268, so that both the refused size and the largest accepted one
  // can be taken from the same array.
  uint8_t resp[269] = {};
  struct Case {
    vekar_service* service;
    const void* resp;
    uint32_t size;
    const char* msg;
  };
  const Case cases[] = {
      {nullptr, resp, 4, "Invalid NULL server pointer\n"},
      {service_, nullptr, 4, "Invalid NULL response pointer\n"},
      {service_, resp, 0, "Invalid response buffer size [0]\n"},
      {service_, resp, 269, "Invalid response buffer size [269]\n"},
      {&no_channel, resp, 4, "Invalid channel\n"},
      {&wrong_magic, resp, 4, "Invalid channel\n"},
      {&empty_name, resp, 4, "Invalid channel name\n"},
  };
  emu::clear_command_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    vekar_platform::log_clear();
    EXPECT_EQ(vekar_server_send_response(c.service, c.resp, c.size), -EINVAL);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, std::string("[vekar_send_response_input_validation] ") + c.msg));
  }
  EXPECT_TRUE(emu::command_log().empty());
  EXPECT_EQ(state(), 3u);
  // After all the refusals the real handle is still in state 3 and accepts a response of exactly
  // the maximum size.
  EXPECT_EQ(vekar_server_send_response(service_, resp, 268), 268);
}

// Makes the driver fail once at each of the three steps. The state moves on only after success, so
// the same call can simply be repeated: a failed read leaves the 6-byte request available, and a
// failed response can be sent again without reading the request anew.
TEST_F(Server, FailedStepsKeepTheStateSoTheyCanBeRetried) {
  emu::fail_next(VEKAR_IOCTL_NEXT_REQUEST_SIZE, 1, EIO);
  EXPECT_EQ(vekar_server_get_next_request_size(service_), -EIO);
  EXPECT_EQ(state(), 1u);
  ASSERT_EQ(emu::sp_client_send(kName, pattern(6)), 0);
  ASSERT_EQ(vekar_server_get_next_request_size(service_), 6);
  uint8_t buf[16];
  emu::fail_next(VEKAR_IOCTL_GET_MESSAGE, 1, EIO);
  EXPECT_EQ(vekar_server_wait_for_request(service_, buf, 16), -EIO);
  EXPECT_EQ(state(), 2u);
  ASSERT_EQ(vekar_server_wait_for_request(service_, buf, 16), 6);
  emu::fail_next(VEKAR_IOCTL_SEND_MESSAGE, 1, EIO);
  EXPECT_EQ(vekar_server_send_response(service_, buf, 6), -EIO);
  EXPECT_EQ(state(), 3u);
  EXPECT_EQ(vekar_server_send_response(service_, buf, 6), 6);
  EXPECT_EQ(state(), 4u);
}

TEST_F(Server, NextRequestSizeBlocksUntilARequestIsQueued) {
  // The launch policy matters: a deferred call would not start by itself, and wait_for would
  // report deferred instead of timeout.
  auto waiter = std::async(std::launch::async, [&] { return vekar_server_get_next_request_size(service_); });
  // Still waiting after 150 ms with nothing queued, so the call really blocks and does not return
  // a size of 0.
  ASSERT_EQ(waiter.wait_for(milliseconds(150)), std::future_status::timeout);
  ASSERT_EQ(emu::sp_client_send(kName, pattern(42)), 0);
  ASSERT_EQ(waiter.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 42);
  EXPECT_EQ(service_->next_req_size, 42u);
  EXPECT_EQ(emu::pending_for_ap(kName), 1u);  // the size is read, the request stays queued
}

// Covers two effects of an SP restart: a blocked size query ends with -ECONNRESET and leaves the
// state at 1, and a request queued before the restart is dropped. The registration outlives both
// restarts, so the same handle can run a full cycle without registering again.
TEST_F(Server, RestartFailsTheWaitsAndClearsQueuedRequests) {
  emu::set_boot_delay(milliseconds(30));
  auto waiter = std::async(std::launch::async, [&] { return vekar_server_get_next_request_size(service_); });
  ASSERT_EQ(waiter.wait_for(milliseconds(100)), std::future_status::timeout);
  emu::restart_sp();
  ASSERT_EQ(waiter.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), -ECONNRESET);
  EXPECT_EQ(state(), 1u);
  // The emulated SP has to finish booting before its client side is used again.
  ASSERT_TRUE(emu::wait_booted(seconds(5)));
  ASSERT_EQ(emu::sp_client_send(kName, pattern(5)), 0);
  emu::restart_sp();
  ASSERT_TRUE(emu::wait_booted(seconds(5)));
  EXPECT_EQ(emu::pending_for_ap(kName), 0u);
  EXPECT_TRUE(emu::is_registered(kName));
  cycle(7, 3);  // the registration still works
}

// Unregisters in state 2, with a request announced but neither read nor answered.
TEST_F(Server, UnregistrationIsAllowedInAnyState) {
  ASSERT_EQ(emu::sp_client_send(kName, pattern(4)), 0);
  ASSERT_EQ(vekar_server_get_next_request_size(service_), 4);
  EXPECT_EQ(vekar_unregister_service(service_), 0);
  // The handle is gone after a successful unregistration; the null keeps TearDown from passing it
  // on a second time.
  service_ = nullptr;
  EXPECT_FALSE(emu::is_registered(kName));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_unregister_service] Vekar unregister server\n"));
}

// Uses no fixture, because the Server fixture would already hold the name and needs its own
// registration to succeed. The driver never accepted this one, so no unregister command may
// follow.
TEST(ServerRegistration, DriverRefusalReturnsNullAndReleasesNothing) {
  emu::fail_next(VEKAR_IOCTL_REGISTER_CH, 1, EIO);
  vekar_service_info info{kName, nullptr};
  EXPECT_EQ(vekar_register_service(&info), nullptr);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_register_service] Vekar register failed\n"));
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_UNREGISTER_CH).empty());
  EXPECT_FALSE(emu::is_registered(kName));
}

}  // namespace
