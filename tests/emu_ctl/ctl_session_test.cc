// A ctl connection as the host serves it: requests and replies over a socket,
// and clients that send what no client should.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ap_side.h"
#include "emu/control.h"
#include "emu/ctl.h"
#include "../../emu/ctl/wire.h"
#include "../../emu/host/host_socket.h"

namespace {

using emu::ctl::CtlReply;
using emu::ctl::CtlRequest;

// Whole transfers on the client's end; 0 or -1.
int write_all(int fd, const void* data, size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) ? 0 : -1;
}
int read_all(int fd, void* data, size_t size) {
  return recv(fd, data, size, MSG_WAITALL) == static_cast<ssize_t>(size) ? 0 : -1;
}

// A connection whose host end is served by serve_ctl in a thread of its own,
// as the host serves one once it has read the Hello.
class Session {
 public:
  Session() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    server_ = std::thread([this, fd = fds_[1]] {
      emu::host::serve_ctl(fd);
      ended_.set_value();
    });
  }
  ~Session() {
    close_client();
    server_.join();  // serve_ctl returns once the client is gone
    close(fds_[1]);
  }
  int fd() const { return fds_[0]; }
  void close_client() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  // Waits until the host has ended the session (serve_ctl returned).
  bool host_ended() { return ended_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  // The status and standard error of the reply to a request, or -1.
  int read_reply(std::string* err) {
    CtlReply reply;
    if (read_all(fd(), &reply, sizeof(reply)) != 0) return -1;
    std::string out(reply.out_bytes, '\0');
    err->assign(reply.err_bytes, '\0');
    if (read_all(fd(), out.data(), out.size()) != 0 ||
        read_all(fd(), err->data(), err->size()) != 0) {
      return -1;
    }
    return reply.status;
  }

 private:
  int fds_[2] = {-1, -1};
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::thread server_;
};

TEST(CtlSession, CommandsRunInTheHostOneAfterTheOther) {
  Session session;
  emu::ctl::Result r = emu::ctl::call(session.fd(), {"link", "down"});
  EXPECT_EQ(r.status, emu::ctl::kOk) << r.err;
  EXPECT_FALSE(emu::link_up());
  r = emu::ctl::call(session.fd(), {"status"});
  EXPECT_EQ(r.status, emu::ctl::kOk);
  EXPECT_EQ(r.out.rfind("link: down\n", 0), 0u) << r.out;
  r = emu::ctl::call(session.fd(), {"link", "sideways"});
  EXPECT_EQ(r.status, emu::ctl::kUsage);
  EXPECT_EQ(r.err, "usage: vekar-emu ctl link up|down\n");
  r = emu::ctl::call(session.fd(), {"app", "remove", "no_such_app"});
  EXPECT_EQ(r.status, emu::ctl::kFailed);
  EXPECT_EQ(r.err, "no SP app serves no_such_app\n");
  r = emu::ctl::call(session.fd(), {"link", "up"});
  EXPECT_EQ(r.status, emu::ctl::kOk);
  EXPECT_TRUE(emu::link_up());
}

TEST(CtlSession, ARefusalOfTheHostIsReported) {
  // What a host with too many connections answers before it closes one.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int32_t refusal[2] = {-EAGAIN, 0};
  ASSERT_EQ(write_all(fds[1], refusal, sizeof(refusal)), 0);
  close(fds[1]);
  emu::ctl::Result r = emu::ctl::call(fds[0], {"status"});
  close(fds[0]);
  EXPECT_EQ(r.status, emu::ctl::kFailed);
  EXPECT_EQ(r.err, std::string("vekar-emu ctl: the emulator host refused the connection: ") + strerror(EAGAIN) + "\n");
}

TEST(CtlSession, LongOutputArrivesWhole) {
  // A log far larger than a socket's buffer.
  emu::clear_command_log();
  constexpr int kRecords = 20000;
  for (int i = 0; i < kRecords; ++i) emu_test::control(0, nullptr);
  Session session;
  emu::ctl::Result r = emu::ctl::call(session.fd(), {"log"});
  EXPECT_EQ(r.status, emu::ctl::kOk) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kRecords);
  const std::string last = "20000 control 0x00000000" + std::string(37, ' ') + "no record -> -25 ENOTTY\n";
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
}

// What a request brings, after the Hello.
struct RawRequest {
  const char* what;
  uint32_t argc;
  uint32_t bytes;
  std::string words;  // written after the header, whatever `bytes` says
};

TEST(CtlSession, MalformedRequestsEndTheSessionWithAnError) {
  const RawRequest cases[] = {
      {"no words", 0, 0, ""},
      {"too many words", 17, 34, std::string(34, '\0')},
      {"too long", 1, 4097, std::string(4096, 'a') + '\0'},
      {"fewer bytes than words", 3, 2, std::string("a\0", 2)},
      {"fewer words than said", 2, 7, std::string("status\0", 7)},
      {"more words than said", 1, 9, std::string("link\0up\0\0", 9)},
      {"last word not ended", 1, 6, "status"},
  };
  for (const RawRequest& c : cases) {
    Session session;
    const CtlRequest req{c.argc, c.bytes};
    ASSERT_EQ(write_all(session.fd(), &req, sizeof(req)), 0);
    ASSERT_EQ(write_all(session.fd(), c.words.data(), c.words.size()), 0);
    std::string err;
    EXPECT_EQ(session.read_reply(&err), emu::ctl::kUsage) << c.what;
    EXPECT_EQ(err.rfind("vekar-emu ctl: malformed request (", 0), 0u) << c.what << ": " << err;
    EXPECT_TRUE(session.host_ended()) << c.what;
  }
  EXPECT_TRUE(emu::link_up());  // "link up" above was not run either
  Session after;
  EXPECT_EQ(emu::ctl::call(after.fd(), {"status"}).status, emu::ctl::kOk);
}

TEST(CtlSession, AClientThatGoesAwayEndsOnlyItsSession) {
  {
    // Gone in the middle of a request's words.
    Session session;
    const CtlRequest req{1, 7};
    ASSERT_EQ(write_all(session.fd(), &req, sizeof(req)), 0);
    ASSERT_EQ(write_all(session.fd(), "sta", 3), 0);
    session.close_client();
    EXPECT_TRUE(session.host_ended());
  }
  {
    // Gone in the middle of a header.
    Session session;
    ASSERT_EQ(write_all(session.fd(), "\1\0", 2), 0);
    session.close_client();
    EXPECT_TRUE(session.host_ended());
  }
  {
    // No longer reading when its reply comes: the reply's write fails
    // (EPIPE), which must not raise SIGPIPE in the host.
    Session session;
    const char words[] = "status";
    const CtlRequest req{1, sizeof(words)};
    ASSERT_EQ(shutdown(session.fd(), SHUT_RD), 0);
    ASSERT_EQ(write_all(session.fd(), &req, sizeof(req)), 0);
    ASSERT_EQ(write_all(session.fd(), words, sizeof(words)), 0);
    EXPECT_TRUE(session.host_ended());
  }
  Session after;
  EXPECT_EQ(emu::ctl::call(after.fd(), {"status"}).status, emu::ctl::kOk);
}

}  // namespace
