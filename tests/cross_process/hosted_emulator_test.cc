// The test hosts its own emulator for real preloaded processes of its sandbox
// (the same host code vekar-emu runs), so that it can watch the driver's
// state through the control API while they work, and talk to the host's
// socket as a raw client.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ap_side.h"
#include "emu/control.h"
#include "emu/host.h"
#include "host/forwarding.h"
#include "host/host_socket.h"
#include "host/server.h"
#include "host/socket_io.h"
#include "processes.h"
#include "wait_until.h"

namespace {

using emu::host::ConnectionKind;
using emu::host::Reply;
using emu::host::Request;
using emu::host::RequestKind;
using xproc::Process;


class HostedEmulator : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(emu::serve_sandbox(), 0); }
};

TEST_F(HostedEmulator, AServerProcessAnswersTheSpSideAndItsDeathReleasesTheName) {
  Process server({xproc::vekarctl_path(), "serve", "xserve"});
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::is_registered("xserve"); }));
  for (const std::vector<uint8_t>& request : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>(268, 0x5a)}) {
    ASSERT_EQ(emu::sp_client_send("xserve", request), 0);
    emu::SpMessage response;
    ASSERT_EQ(emu::sp_client_receive("xserve", &response, std::chrono::seconds(10)), static_cast<int>(request.size()));
    EXPECT_EQ(response.payload, request);
  }
  kill(server.pid(), SIGKILL);
  server.wait();
  EXPECT_TRUE(vekar_test::wait_until([] { return !emu::is_registered("xserve"); }));
}

TEST_F(HostedEmulator, AKilledProcessesRegistrationAndLockAreReleased) {
  Process holder({xproc::peer_path(), "hold", "xheld"});
  ASSERT_EQ(holder.line(), "held");
  EXPECT_TRUE(emu::is_registered("xheld"));
  auto locks = emu::dma_locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].ch_name, "xheld");
  EXPECT_EQ(locks[0].size, 4096u);
  kill(holder.pid(), SIGKILL);
  holder.wait();
  EXPECT_TRUE(vekar_test::wait_until([] { return !emu::is_registered("xheld") && emu::dma_locks().empty(); }));
}

// A process's threads block on their own: one waits in the host while
// another's commands are served; the process's exit ends the wait and
// releases the name, leaving no waiter behind.
TEST_F(HostedEmulator, ThreadsBlockIndependentlyAndAnExitLeavesNoWaiterBehind) {
  Process peer({xproc::peer_path(), "block"});
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() == 1; }));
  for (int i = 0; i < 2; ++i) {
    peer.say("\n");
    EXPECT_EQ(peer.line(), "echo while blocked: 1 same");
  }
  EXPECT_EQ(emu::blocked_waiters(), 1);
  EXPECT_TRUE(emu::is_registered("xblock"));
  peer.close_stdin();
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() == 0 && !emu::is_registered("xblock"); }));
}

// A start in one process, its end in another (a forked child), and an end
// too many: all counted on the one buffer.
TEST_F(HostedEmulator, DmaBufferSyncIsCountedPerBufferWhicheverProcessCalls) {
  Process peer({xproc::peer_path(), "sync-across"});
  EXPECT_EQ(peer.line(), "start 0, end in child 0, second end 0");
  int pid = 0, fd = -1;
  ASSERT_EQ(sscanf(peer.line().c_str(), "ready %d %d", &pid, &fd), 2);
  int mine = open(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mine, 0);
  const emu::DmaSyncCounts counts = emu::dma_sync_counts(mine);
  EXPECT_EQ(counts.starts, 1u);
  EXPECT_EQ(counts.ends, 2u);
  EXPECT_EQ(counts.unmatched_ends, 1u);
  EXPECT_EQ(counts.open, 0u);
  close(mine);
  peer.close_stdin();
  EXPECT_EQ(peer.wait(), 0);
}

// A driver's own answers that look like a broken connection (ECONNRESET when
// the SP restarts under a wait) reach the caller as they are, and its next
// command is served on the same connection.
TEST_F(HostedEmulator, AnSpRestartUnderAForwardedWaitIsReportedAsTheDriverAnswersIt) {
  emu::ReplyOverride no_reply;
  no_reply.no_reply = true;
  emu::override_next_replies("sp_echo", 1, no_reply);
  Process client({xproc::vekarctl_path(), "--json", "send", "sp_echo", "0102", "--timeout", "20000"});
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() == 1; }));
  emu::restart_sp();
  const std::string reply = client.line();
  EXPECT_NE(reply.find("\"errno\":104"), std::string::npos) << reply;
  EXPECT_EQ(WEXITSTATUS(client.wait()), 1);
}

// A channel serves only the process that registered it: another process's
// exchanges, waits and unregistration are refused as for a name it has not
// registered, and the owner's exchanges and release go on as before. Both
// ways: this process holding the registration, and a peer holding it.
TEST_F(HostedEmulator, OnlyTheRegisteringProcessExchangesOnAndReleasesItsChannel) {
  const char* kRefused =
      "send: -22\nsend modified: -22\nget: -22\nnext size: -22\nunregister: -22\n";
  ASSERT_EQ(emu_test::register_channel(emu::kEchoChannel), 0);
  Process intruder({xproc::peer_path(), "foreign", emu::kEchoChannel});
  std::string seen;
  for (std::string l = intruder.line(); !l.empty(); l = intruder.line()) seen += l + "\n";
  EXPECT_EQ(intruder.wait(), 0);
  EXPECT_EQ(seen, kRefused);
  EXPECT_EQ(emu::pending_for_ap(emu::kEchoChannel), 0u);  // nothing of the intruder's came
  for (uint8_t i = 0; i < 10; ++i) {
    ASSERT_EQ(emu_test::send(emu::kEchoChannel, {i, 0x77}), 0);
    std::vector<uint8_t> reply;
    EXPECT_EQ(emu_test::receive(emu::kEchoChannel, &reply), 2);
    EXPECT_EQ(reply, (std::vector<uint8_t>{i, 0x77}));
  }
  EXPECT_EQ(emu_test::unregister_channel(emu::kEchoChannel), 0);

  Process holder({xproc::peer_path(), "hold", "xowned"});
  ASSERT_EQ(holder.line(), "held");
  EXPECT_EQ(emu_test::send("xowned", {1}), -EINVAL);
  EXPECT_EQ(emu_test::receive("xowned", nullptr, 268, 100), -EINVAL);
  EXPECT_EQ(emu_test::next_request_size("xowned"), -EINVAL);
  EXPECT_EQ(emu_test::unregister_channel("xowned"), -EINVAL);
  EXPECT_EQ(emu::pending_for_sp("xowned"), 0u);
  EXPECT_TRUE(emu::is_registered("xowned"));
}

// ---- A raw client ----

Request command(uint32_t code, uint32_t byte_count) {
  Request req = {};
  req.kind = RequestKind::Command;
  req.code = code;
  req.device = static_cast<uint32_t>(emu::Device::Control);
  req.has_record = 1;
  req.fd = 3;
  req.byte_count = byte_count;
  return req;
}

constexpr uint32_t kLinkState = VEKAR_IOCTL_LINK_STATE;
constexpr uint32_t kRegister = VEKAR_IOCTL_REGISTER_CH;
constexpr uint32_t kLockDmaBuf = VEKAR_IOCTL_LOCK_DMA_BUF;

struct Sent {
  Request req;
  std::vector<uint8_t> bytes;
  std::vector<int> fds;
};

// The answer to one request (one message each way): its result, or 1 when
// the host closed the connection without one.
int answer_to(int sock, const Sent& s, std::vector<uint8_t>* reply_bytes = nullptr) {
  std::vector<uint8_t> frame(sizeof(s.req) + s.bytes.size());
  memcpy(frame.data(), &s.req, sizeof(s.req));
  if (!s.bytes.empty()) memcpy(frame.data() + sizeof(s.req), s.bytes.data(), s.bytes.size());
  if (emu::host::send_message(sock, frame.data(), frame.size(), s.fds.data(), s.fds.size()) != 0) return 1;
  std::vector<uint8_t> message(sizeof(Reply) + emu::host::kMaxForwardedBytes);
  size_t got = 0;
  if (emu::host::recv_message(sock, message.data(), message.size(), &got, false) != 0 || got < sizeof(Reply)) {
    return 1;
  }
  Reply reply;
  memcpy(&reply, message.data(), sizeof(reply));
  if (got != sizeof(reply) + reply.byte_count) return 1;
  if (reply_bytes != nullptr) reply_bytes->assign(message.begin() + sizeof(reply), message.begin() + got);
  return reply.result;
}

// A link-state query: what a well-formed command gets.
Sent link_query() { return {command(kLinkState, 16), std::vector<uint8_t>(16, 0), {}}; }

// Whether the connection is closed by the host (after what it answered; a
// close with bytes it did not read resets the connection).
bool closed_by_host(int sock) {
  char c;
  ssize_t n = recv(sock, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(HostedEmulator, MalformedRequestsGetAnErrorAndOthersAreServed) {
  // Commands without a Process connection of the same process are refused.
  EXPECT_EQ(emu::host::connect_to_host(ConnectionKind::Commands), -ESRCH);
  int process = emu::host::connect_to_host(ConnectionKind::Process);
  ASSERT_GE(process, 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  std::vector<uint8_t> lock_record(40, 0);
  memcpy(lock_record.data(), "xlock", 5);
  memcpy(lock_record.data() + 32, &pipe_fds[0], 4);

  struct Case {
    const char* what;
    std::function<void(Sent&)> spoil;
    int result;          // what the host answers
    bool keeps_serving;  // the connection still serves the next request
  };
  const Case cases[] = {
      {"unknown kind", [](Sent& s) { s.req.kind = static_cast<RequestKind>(7); }, -EINVAL, false},
      {"more bytes than any command takes", [](Sent& s) { s.req.byte_count = 5000; }, -EINVAL, false},
      {"bytes the copy-in would not take",
       [](Sent& s) {
         s.req.code = kRegister;
         s.req.byte_count = 10;
         s.bytes.resize(10);
       },
       -EINVAL, true},
      {"unknown device", [](Sent& s) { s.req.device = 9; }, -EINVAL, true},
      {"too many descriptors", [](Sent& s) { s.req.descriptor_count = 5; }, -EINVAL, true},
      {"a descriptor marked passed that did not come",
       [](Sent& s) {
         s.req.descriptor_count = 1;
         s.req.descriptors[0] = {7, 0, 1, 0};
       },
       -EINVAL, true},
      {"a descriptor that came unannounced", [&](Sent& s) { s.fds = {pipe_fds[0]}; }, -EINVAL, true},
      {"a verdict no driver gives",
       [&](Sent& s) {
         s.req.descriptor_count = 1;
         s.req.descriptors[0] = {pipe_fds[0], 12345, 1, 0};
         s.fds = {pipe_fds[0]};
       },
       -EINVAL, true},
      {"a pipe claimed to be a DMA buffer",
       [&](Sent& s) {
         s.req.code = kLockDmaBuf;
         s.req.byte_count = 40;
         s.bytes = lock_record;
         s.req.descriptor_count = 1;
         s.req.descriptors[0] = {pipe_fds[0], 0, 1, 0};
         s.fds = {pipe_fds[0]};
       },
       -EINVAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sock = emu::host::connect_to_host(ConnectionKind::Commands);
    ASSERT_GE(sock, 0);
    Sent bad = link_query();
    c.spoil(bad);
    EXPECT_EQ(answer_to(sock, bad), c.result);
    if (c.keeps_serving) {
      std::vector<uint8_t> reply;
      EXPECT_EQ(answer_to(sock, link_query(), &reply), 0);
      EXPECT_EQ(reply.size(), 16u);
    } else {
      EXPECT_TRUE(closed_by_host(sock));
    }
    close(sock);
  }
  {
    SCOPED_TRACE("a header cut short");
    int sock = emu::host::connect_to_host(ConnectionKind::Commands);
    ASSERT_GE(sock, 0);
    Request req = command(kLinkState, 16);
    ASSERT_EQ(emu::host::send_message(sock, &req, 10), 0);
    shutdown(sock, SHUT_WR);
    EXPECT_TRUE(closed_by_host(sock));
    close(sock);
  }
  EXPECT_TRUE(emu::dma_locks().empty());
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  Process peer({xproc::peer_path(), "echo", "0102"});
  EXPECT_EQ(peer.line(), "echo: 2 same");
  EXPECT_EQ(peer.wait(), 0);
  close(process);
}

TEST_F(HostedEmulator, AFloodOfConnectionsIsRefusedBeyondTheBoundAndOthersAreServed) {
  std::vector<int> held;
  int refused = 0;
  for (int i = 0; i < emu::host::kMaxPerProcess + 8; ++i) {
    int sock = emu::host::connect_to_host(ConnectionKind::Process);
    if (sock >= 0) {
      held.push_back(sock);
    } else {
      EXPECT_EQ(sock, -EAGAIN);
      ++refused;
    }
  }
  EXPECT_EQ(held.size(), static_cast<size_t>(emu::host::kMaxPerProcess));
  EXPECT_EQ(refused, 8);
  Process peer({xproc::peer_path(), "echo", "0102"});
  EXPECT_EQ(peer.line(), "echo: 2 same");
  EXPECT_EQ(peer.wait(), 0);
  for (int sock : held) close(sock);
  // The host lets them go: this process may connect again.
  EXPECT_TRUE(vekar_test::wait_until([] {
    int sock = emu::host::connect_to_host(ConnectionKind::Process);
    if (sock < 0) return false;
    close(sock);
    return true;
  }));
}

// A connection that does not introduce itself (no Hello, or part of one)
// counts against its process's bound until the host closes it, within its
// short deadline; then the process is served again.
TEST_F(HostedEmulator, ConnectionsWithoutTheirHelloCountAndAreClosedAfterTheDeadline) {
  auto connect_raw = [](const char* path, int type) {
    int sock = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    EXPECT_EQ(connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
    return sock;
  };
  auto any_closed = [](const std::vector<int>& socks) {
    for (int sock : socks) {
      struct pollfd p = {sock, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) return true;
    }
    return false;
  };
  auto admits_one = [] {
    int sock = emu::host::connect_to_host(ConnectionKind::Process);
    if (sock < 0) return false;
    close(sock);
    return true;
  };
  // On the stream socket, whose connections the host admits in order; one on
  // the commands socket once the bound is full again. The idle connections
  // count until their deadline closes them, so the answer to one more says
  // something only while none of them is closed: a round in which one was
  // closed by then (the host came to the new connection after the deadline,
  // on a machine as slow as a loaded user-mode emulator, or refused one of
  // the idle ones because the last round's were still counted) is repeated.
  bool decided = false;
  for (int round = 0; round < 5 && !decided; ++round) {
    std::vector<int> idle;
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < emu::host::kMaxPerProcess; ++i) {
      idle.push_back(connect_raw(emu::host::kSocketPath, SOCK_STREAM));
    }
    // Half a Hello on one of them.
    const emu::host::Hello hello = {emu::host::kHelloMagic, emu::host::kProtocolVersion, ConnectionKind::Process, 0};
    ASSERT_EQ(send(idle[0], &hello, sizeof(hello) / 2, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(hello) / 2));
    const int extra = emu::host::connect_to_host(ConnectionKind::Process);
    if (extra >= 0) close(extra);
    // Open now means open when the host came to the new one.
    if (!any_closed(idle)) {
      EXPECT_EQ(extra, -EAGAIN) << "one connection beyond the bound was admitted while the idle ones counted";
      decided = true;
    }
    if (!decided) {
      for (int sock : idle) close(sock);
      EXPECT_TRUE(vekar_test::wait_until(admits_one));
      continue;
    }
    for (int sock : idle) {
      struct pollfd p = {sock, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "the host keeps a connection that never introduced itself";
      EXPECT_TRUE(closed_by_host(sock));
      close(sock);
    }
    // None closed before its deadline, which ran from after its connect.
    EXPECT_GE(std::chrono::steady_clock::now() - opened + std::chrono::milliseconds(50),
              std::chrono::milliseconds(emu::host::kHelloDeadlineMs));
    EXPECT_TRUE(vekar_test::wait_until(admits_one));
  }
  EXPECT_TRUE(decided) << "in every round an idle connection was closed before the host came to the next one";
  int commands = connect_raw(emu::host::kCommandsSocketPath, SOCK_SEQPACKET);
  struct pollfd p = {commands, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the host keeps a commands connection that never introduced itself";
  EXPECT_TRUE(closed_by_host(commands));
  close(commands);
}

}  // namespace
