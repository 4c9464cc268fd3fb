// How long the driver keeps what a channel's registration made: a blocked
// wait ends with its registration, and a name that nothing refers to any
// more (no registration, no queued message, no waiter) leaves the driver's
// table, with the memory of its queues.
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ap_side.h"
#include "emu/control.h"
#include "wait_until.h"

namespace {

using namespace emu_test;

void on_signal(int) {}

// A command run in a thread of its own that is expected to block; ended by
// signals (a handler without SA_RESTART) if it has not ended by itself in time.
class Blocked {
 public:
  explicit Blocked(std::function<int()> command) {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    thread_ = std::thread([this, command = std::move(command)] {
      rc_ = command();
      done_ = true;
    });
  }
  ~Blocked() {
    while (!done_.load()) {
      pthread_kill(thread_.native_handle(), SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }
  // Whether the command ended by itself within the wait's bound; its result.
  bool ends() { return vekar_test::wait_until([this] { return done_.load(); }); }
  int rc() const { return rc_; }

 private:
  std::atomic<bool> done_{false};
  int rc_ = 0;
  std::thread thread_;
};

TEST(ChannelLifetime, ABlockedWaitEndsWithItsRegistrationAndTakesNothingOfTheNext) {
  struct Case {
    const char* what;
    bool next_size;        // next-request-size, else get-message
    bool registers_again;  // the name is registered again and a message comes for it
  };
  const Case cases[] = {
      {"get-message, unregistered", false, false},
      {"next-request-size, unregistered", true, false},
      {"get-message, registered again with a message", false, true},
      {"next-request-size, registered again with a message", true, true},
  };
  const std::string ch = "xwait";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(register_channel(ch), 0);
    {
      Blocked wait([&] { return c.next_size ? next_request_size(ch) : receive(ch, nullptr, 268, 0); });
      ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() == 1; }));
      ASSERT_EQ(unregister_channel(ch), 0);
      if (c.registers_again) {
        ASSERT_EQ(register_channel(ch), 0);
        ASSERT_EQ(emu::sp_client_send(ch, {7, 7}), 0);
      }
      EXPECT_TRUE(wait.ends());
      EXPECT_EQ(wait.rc(), -ECANCELED);
    }
    if (c.registers_again) {
      // The message is the new registration's.
      std::vector<uint8_t> got;
      EXPECT_EQ(receive(ch, &got, 268, 1000), 2);
      EXPECT_EQ(unregister_channel(ch), 0);
    }
    EXPECT_FALSE(emu::is_registered(ch));
  }
}

TEST(ChannelLifetime, ANameNothingRefersToLeavesTheTable) {
  const size_t base = emu::channel_table_size();
  struct Case {
    const char* what;
    std::function<void(const std::string&)> use;
  };
  const std::vector<uint8_t> request{1, 2, 3};
  const Case cases[] = {
      {"get-message without a registration", [](const std::string& n) { EXPECT_EQ(receive(n, nullptr, 268, 1), -EINVAL); }},
      {"next-request-size without a registration", [](const std::string& n) { EXPECT_EQ(next_request_size(n), -EINVAL); }},
      {"send without a registration", [&](const std::string& n) { EXPECT_EQ(send(n, request), -EINVAL); }},
      {"unregister without a registration", [](const std::string& n) { EXPECT_EQ(unregister_channel(n), -EINVAL); }},
      {"the server query", [](const std::string& n) { EXPECT_FALSE(server_connected(n)); }},
      {"a refused registration",
       [](const std::string& n) {
         emu::busy_next_registrations(n, 1);
         EXPECT_EQ(register_channel(n), -EBUSY);
       }},
      {"a registration and its release",
       [](const std::string& n) {
         EXPECT_EQ(register_channel(n), 0);
         EXPECT_EQ(unregister_channel(n), 0);
       }},
      {"a wait that timed out",
       [](const std::string& n) {
         EXPECT_EQ(register_channel(n), 0);
         EXPECT_EQ(receive(n, nullptr, 268, 1), -ETIMEDOUT);
         EXPECT_EQ(unregister_channel(n), 0);
       }},
      {"a wait ended by the release",
       [](const std::string& n) {
         EXPECT_EQ(register_channel(n), 0);
         Blocked wait([&] { return receive(n, nullptr, 268, 0); });
         ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() == 1; }));
         EXPECT_EQ(unregister_channel(n), 0);
         EXPECT_TRUE(wait.ends());
       }},
      {"requests queued towards the SP, then the release",
       [&](const std::string& n) {
         EXPECT_EQ(register_channel(n), 0);
         EXPECT_EQ(send(n, request), 0);
         EXPECT_EQ(send(n, request), 0);
         EXPECT_EQ(emu::pending_for_sp(n), 2u);
         EXPECT_EQ(unregister_channel(n), 0);
         EXPECT_EQ(emu::pending_for_sp(n), 0u);
       }},
      {"a request queued towards the SP, a restart, then the release",
       [&](const std::string& n) {
         EXPECT_EQ(register_channel(n), 0);
         EXPECT_EQ(send(n, request), 0);
         emu::restart_sp();
         EXPECT_EQ(emu::pending_for_sp(n), 0u);  // gone with the boot it was sent in
         EXPECT_TRUE(emu::is_registered(n));
         EXPECT_EQ(unregister_channel(n), 0);
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.use("xgone" + std::to_string(i++));
    EXPECT_EQ(emu::channel_table_size(), base);
  }
}

// The heap's memory in use, in chunks and in mapped blocks; 0 where a
// sanitizer's allocator serves.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Names used and let go by the thousand leave the driver's memory as it was:
// the table keeps none of them, nor the requests they queued.
TEST(ChannelLifetime, ManyNamesLetGoLeaveNoMemoryBehind) {
  const std::vector<uint8_t> request(268, 0x5a);
  auto use = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string n = "xmany" + std::to_string(i);
      receive(n, nullptr, 268, 1);
      register_channel(n);
      send(n, request);
      unregister_channel(n);
    }
  };
  use(0, 100);  // this thread's command memory, made once
  const size_t base = emu::channel_table_size();
  emu::clear_command_log();
  const size_t before = heap_in_use();
  use(100, 20100);
  emu::clear_command_log();  // the log's records of these commands
  const size_t after = heap_in_use();
  EXPECT_EQ(emu::channel_table_size(), base);
  if (before != 0) {
    // 20000 names kept, with a request each, would take several megabytes.
    EXPECT_LT(after, before + 256 * 1024) << "heap in use: " << before << " bytes before, " << after << " after";
  }
}

// The requests a process has queued towards the SP are bounded all
// together, whatever the number of its channels; what its registrations'
// end or a restart drops no longer counts.
TEST(ChannelLifetime, TheBytesQueuedTowardsTheSpArePerProcessBounded) {
  const std::vector<uint8_t> request(268, 0x33);
  const size_t fits = emu::kMaxQueuedBytesPerProcess / request.size();
  auto fill = [&](const std::string& prefix, size_t* accepted) {
    int refused = 0;
    // Enough channels to go past the bound, and no more.
    for (size_t ch = 0; refused == 0 && ch < fits / 64 + 2; ++ch) {
      const std::string n = prefix + std::to_string(ch);
      EXPECT_EQ(register_channel(n), 0);
      for (int m = 0; m < 64 && refused == 0; ++m) {
        const int rc = send(n, request);
        if (rc == 0) {
          ++*accepted;
        } else {
          refused = rc;
        }
      }
    }
    return refused;
  };
  size_t accepted = 0;
  EXPECT_EQ(fill("xfull", &accepted), -ENOBUFS);
  EXPECT_EQ(accepted, fits);
  // One full channel's release makes room for as many requests again.
  ASSERT_EQ(unregister_channel("xfull0"), 0);
  ASSERT_EQ(register_channel("xroom0"), 0);
  for (int m = 0; m < 64; ++m) EXPECT_EQ(send("xroom0", request), 0);
  ASSERT_EQ(register_channel("xroom1"), 0);
  EXPECT_EQ(send("xroom1", request), -ENOBUFS);
  // A restart drops them all.
  emu::restart_sp();
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::link_up(); }));
  accepted = 0;
  EXPECT_EQ(fill("xagain", &accepted), -ENOBUFS);
  EXPECT_EQ(accepted, fits);
}

}  // namespace
