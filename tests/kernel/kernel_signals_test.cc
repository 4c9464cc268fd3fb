// A signal ends every blocking command with EINTR, as a driver's
// interruptible wait does, and leaves nothing behind: the interrupted wait
// takes no later message and holds nothing.
#include <errno.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_helpers.h"
#include "vekar.h"

namespace {

using std::chrono::milliseconds;

struct BlockingCase {
  const char* what;
  // Sets up, blocks (the command under the signal), then checks what is left.
  std::function<void(std::function<int()>* blocked, std::function<void()>* after)> arrange;
};

void PrintTo(const BlockingCase& c, std::ostream* os) { *os << c.what; }

class Blocking : public ::testing::TestWithParam<BlockingCase> {};

TEST_P(Blocking, ASignalEndsItWithEintrAndNothingIsOwed) {
  SKIP_WITHOUT_NODES();
  std::function<int()> blocked;
  std::function<void()> after;
  GetParam().arrange(&blocked, &after);
  if (HasFatalFailure()) return;
  const kt::Interrupted r = kt::interrupt_after(blocked, milliseconds(300));
  EXPECT_EQ(r.result, -EINTR) << GetParam().what;
  EXPECT_LT(r.after_signal.count(), 5000) << GetParam().what;
  after();
}

// get-message on the echo app's channel: the interrupted wait does not take
// the reply to the next request.
void get_message(std::function<int()>* blocked, std::function<void()>* after) {
  static int fd = kt::open_control();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kt::do_register(fd, "sp_echo"), 0);
  *blocked = [] { return kt::do_get(fd, "sp_echo", 64, 0, nullptr); };
  *after = [] {
    const std::vector<uint8_t> sent = {7, 1, 2, 3, 4};
    ASSERT_EQ(kt::do_send(fd, "sp_echo", sent, 1000), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(kt::do_get(fd, "sp_echo", 64, 2000, &got), 5);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(kt::do_unregister(fd, "sp_echo"), 0);
  };
}

// A server's wait for a request (get-message on its own channel): the
// registration stays this process's.
void wait_for_request(std::function<int()>* blocked, std::function<void()>* after) {
  static int fd = kt::open_control();
  static const std::string name = kt::name("wfr");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kt::do_register(fd, name), 0);
  *blocked = [] { return kt::do_get(fd, name, 268, 0, nullptr); };
  *after = [] {
    const int other = kt::open_control();
    EXPECT_EQ(kt::do_register(other, name), -EBUSY);
    close(other);
    EXPECT_EQ(kt::do_get(fd, name, 268, 50, nullptr), -ETIMEDOUT);
    EXPECT_EQ(kt::do_unregister(fd, name), 0);
  };
}

// The library's next-request-size: the server can go on afterwards.
void next_request_size(std::function<int()>* blocked, std::function<void()>* after) {
  static const std::string name = kt::name("nrs");
  static vekar_service* service = nullptr;
  const vekar_service_info info{name.c_str(), nullptr};
  service = vekar_register_service(&info);
  ASSERT_NE(service, nullptr);
  *blocked = [] { return vekar_server_get_next_request_size(service); };
  *after = [] { EXPECT_EQ(vekar_unregister_service(service), 0); };
}

// The link-state wait: the link is still up, and says so at once.
void link_state_wait(std::function<int()>* blocked, std::function<void()>* after) {
  static int fd = kt::open_control();
  ASSERT_GE(fd, 0);
  *blocked = [] { return kt::do_link_state(fd, true, nullptr); };
  *after = [] {
    int state = -1;
    EXPECT_EQ(kt::do_link_state(fd, false, &state), 0);
    EXPECT_EQ(state, 1);
  };
}

// The utility device's event wait: the event is still not signalled.
void event_wait(std::function<int()>* blocked, std::function<void()>* after) {
  *blocked = [] { return vekar_wait_for_event(5, 60); };
  *after = [] { EXPECT_EQ(vekar_is_event_signaled(5), 0); };
}

INSTANTIATE_TEST_SUITE_P(Kernel, Blocking,
                         ::testing::Values(BlockingCase{"get-message", get_message},
                                           BlockingCase{"wait-for-request", wait_for_request},
                                           BlockingCase{"next-request-size", next_request_size},
                                           BlockingCase{"link-state wait", link_state_wait},
                                           BlockingCase{"event wait", event_wait}),
                         [](const auto& info) {
                           std::string n = info.param.what;
                           for (char& c : n) {
                             if (c == '-' || c == ' ') c = '_';
                           }
                           return n;
                         });

}  // namespace
