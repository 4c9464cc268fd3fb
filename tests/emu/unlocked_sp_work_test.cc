// The SP apps' heavy work runs without the emulator's lock: while the IAR
// service's CALC_CMAC or the SP kernel's load is held in the middle of its
// work, another channel's exchange completes (the command log shows it done
// before the held command's send); and a restart in the middle of it makes
// the request die with the boot (no reply; no CMACs counted for activation,
// no app loaded).
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ap_side.h"
#include "emu/control.h"
#include "iar/iar_protocol.h"
#include "iar/shared_buf.h"
#include "iar_support.h"
#include "image_builder.h"
#include "vekar.h"
#include "wait_until.h"

namespace {

using namespace emu_test;

uint32_t iar_command(uint32_t id) { return vekar_test::iar_command_status(id); }

// The IAR service initialized, with a buffer of two signed segments of
// kSegSize bytes announced.
constexpr size_t kSegSize = 128;

class UnlockedSpWork : public ::testing::Test {
 protected:
  void SetUp() override {
    buf_ = static_cast<vekar::iar_shared_buf*>(vekar_ion_alloc_ex(IAR_SHARED_BUF_SIZE, &fd_, 0));
    ASSERT_NE(buf_, nullptr);
    ASSERT_EQ(iar_command(emu::kIarCmdInit), emu::kIarStatusSuccess);
    ASSERT_EQ(vekar_sync_start(fd_), 0);
    memset(buf_, 0, IAR_SHARED_BUF_SIZE);
    ASSERT_EQ(vekar::iar_set_buffer_cmd(buf_, fd_), 0);
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> message(kSegSize - vekar_test::SIGNATURE_TRAILER_SIZE, 0x11);
      message[0] = static_cast<uint8_t>(i);
      const std::vector<uint8_t> seg = vekar_test::append_signature(message);
      ASSERT_EQ(vekar::iar_add_seg_to_shared_buf(("s" + std::to_string(i)).c_str(), buf_, seg.data(), kSegSize), 0);
    }
    ASSERT_EQ(vekar_sync_end(fd_), 0);
  }
  void TearDown() override {
    emu::on_unlocked_sp_work(nullptr);
    if (buf_ != nullptr) vekar_ion_free_ex(buf_, IAR_SHARED_BUF_SIZE, fd_, 0);
  }
  int32_t fd_ = -1;
  vekar::iar_shared_buf* buf_ = nullptr;
};

// The position in the log of the first record of `code` on `channel`, or -1.
int position_in_log(uint32_t code, const std::string& channel) {
  const std::vector<emu::CommandRecord> log = emu::command_log();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].code == code && log[i].ch_name == channel) return static_cast<int>(i);
  }
  return -1;
}

// Runs `held` in a thread of its own while its unlocked work waits for an
// echo exchange that this thread makes meanwhile. A lock held across the work
// would keep the exchange out: the wait gives up after a while, so that such
// a fault shows as a wrong order in the log instead of a hang. The log is in
// the order the commands completed: the echo's get comes before the held
// command's send (`code` on `channel`).
void echo_while_held(const std::function<void()>& held, uint32_t code, const std::string& channel) {
  std::promise<void> working, echoed;
  std::shared_future<void> echo_done = echoed.get_future().share();
  bool gave_up = false;
  emu::on_unlocked_sp_work([&working, echo_done, &gave_up] {
    working.set_value();
    gave_up = echo_done.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
  });
  ASSERT_EQ(register_channel(emu::kEchoChannel), 0);
  emu::clear_command_log();
  std::thread worker(held);
  const bool began = working.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!began) {
    worker.join();
    emu::on_unlocked_sp_work(nullptr);
    FAIL() << "no work began without the lock";
  }
  std::vector<uint8_t> reply;
  EXPECT_EQ(send(emu::kEchoChannel, {1, 2, 3}), 0);
  EXPECT_EQ(receive(emu::kEchoChannel, &reply), 3);
  echoed.set_value();
  worker.join();
  emu::on_unlocked_sp_work(nullptr);
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(reply, (std::vector<uint8_t>{1, 2, 3}));
  const int held_sent = position_in_log(code, channel);
  const int echo_got = position_in_log(kGetMessage, emu::kEchoChannel);
  ASSERT_GE(held_sent, 0);
  ASSERT_GE(echo_got, 0);
  EXPECT_LT(echo_got, held_sent);
}

// The SP kernel's load of a well-formed image named `name` from a buffer
// locked to it: the send's result (20: the reply came) and the reply's code.
// `registered` runs after the exchange, while the loader's registration of
// the channel still holds.
struct LoadResult {
  int rc = 0;
  int32_t code = -1;
};
LoadResult load(const std::string& name, uint32_t timeout_ms, const std::function<void()>& registered = {}) {
  const std::vector<uint8_t> image = vekar_test::build_app_image({.label = name});
  const uint32_t size = 0x40000;
  int32_t fd = -1;
  auto* buf = static_cast<uint8_t*>(vekar_ion_alloc_ex(size, &fd, 0));
  LoadResult r;
  if (buf == nullptr) return r;
  vekar_sync_start(fd);
  memcpy(buf, image.data(), image.size());
  vekar_sync_end(fd);
  vekar_client_info info{emu::kSpKernelChannel, nullptr};
  vekar_client* client = vekar_register_client(&info);
  if (client != nullptr && vekar_lock_ion_buffer(emu::kSpKernelChannel, fd) == 0) {
    vekar_load_app_cmd req = {};
    req.cmd_id = VEKAR_CMD_LOAD_APP;
    req.image_size = static_cast<uint32_t>(image.size());
    req.app_buf = reinterpret_cast<uintptr_t>(buf);
    strncpy(req.ch_name, name.c_str(), sizeof(req.ch_name) - 1);
    req.app_buf_size = size;
    vekar_dma_info_table table = {{{fd, 8}, {-1, 0}, {-1, 0}, {-1, 0}}};
    uint8_t resp[20] = {};
    r.rc = vekar_client_send_modified_command(client, &req, sizeof(req), resp, sizeof(resp), &table, timeout_ms);
    memcpy(&r.code, resp, 4);
    if (registered) registered();
    vekar_unlock_ion_buffer(emu::kSpKernelChannel, fd);
  }
  if (client != nullptr) vekar_unregister_client(client);
  vekar_ion_free_ex(buf, size, fd, 0);
  return r;
}

constexpr uint32_t kSendModified = VEKAR_IOCTL_SEND_MODIFIED_MESSAGE;  // the modified-message send

TEST_F(UnlockedSpWork, AnotherChannelsExchangeCompletesWhileCalcCmacWorks) {
  uint32_t calc_status = 0;
  echo_while_held([&calc_status] { calc_status = iar_command(emu::kIarCmdCalcCmac); }, kSendMessage,
                  emu::kSpNvmChannel);
  EXPECT_EQ(calc_status, emu::kIarStatusSuccess);
  // The work's results are the same as with the lock held.
  ASSERT_EQ(vekar_sync_start(fd_), 0);
  for (int i = 0; i < 2; ++i) {
    const uint8_t* seg = buf_->data + kSegSize * i;
    const emu::Cmac want = emu::device_cmac(std::span<const uint8_t>(seg, kSegSize));
    EXPECT_EQ(memcmp(buf_->data + 2 * kSegSize + 16 * i, want.data(), 16), 0) << i;
  }
  ASSERT_EQ(vekar_sync_end(fd_), 0);
  EXPECT_EQ(iar_command(emu::kIarCmdActivate), emu::kIarStatusSuccess);
}

TEST_F(UnlockedSpWork, ARestartInTheMiddleOfCalcCmacDropsItsReplyAndItsResult) {
  emu::on_unlocked_sp_work([] { emu::restart_sp(); });
  int rc = 0;
  exchange(emu::kSpNvmChannel, words({emu::kIarCmdCalcCmac}), &rc, 300);
  EXPECT_EQ(rc, -ETIMEDOUT) << "the reply died with the boot";
  emu::on_unlocked_sp_work(nullptr);
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(2)));
  EXPECT_EQ(emu::boot_count(), 2u);
  // Still initialized, but no CMACs were calculated in any boot that lived.
  EXPECT_EQ(emu::sp_iar_state(), 1u);
  EXPECT_EQ(iar_command(emu::kIarCmdActivate), emu::kIarStatusWrongState);
}

TEST(UnlockedLoadWork, AnotherChannelsExchangeCompletesWhileALoadCalculatesItsCmac) {
  LoadResult r;
  echo_while_held([&r] { r = load("heldload", 2000); }, kSendModified, emu::kSpKernelChannel);
  EXPECT_EQ(r.rc, 20);
  EXPECT_EQ(r.code, emu::kSpLoadOk);
  const std::vector<emu::LoadedApp> apps = emu::loaded_apps();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, "heldload");
  EXPECT_NE(apps[0].cmac, emu::Cmac{}) << "the image's CMAC, calculated without the lock";
}

// While the load works on its CMAC, a request the SP kernel does not know is
// sent on the same registration from another thread. It waits in its send
// until the load has been answered (the log shows the load's send done
// first), and each caller receives the reply to its own request. Served
// meanwhile, the quick request would be answered first and the loader would
// take its reply for the load's.
TEST(UnlockedLoadWork, ASecondRequestOnTheChannelWaitsForTheLoadsReply) {
  std::promise<void> working;
  std::atomic<bool> second_sent{false};
  bool held = false;
  emu::on_unlocked_sp_work([&working, &second_sent, &held] {
    working.set_value();
    // Held until the second request is either answered or waiting.
    held = vekar_test::wait_until(
        [&second_sent] { return second_sent.load() || emu::blocked_waiters() > emu::link_state_waiters(); },
        std::chrono::seconds(5));
  });
  emu::clear_command_log();
  std::shared_future<void> began = working.get_future().share();
  int second_rc = 1;
  std::thread second([began, &second_rc, &second_sent] {
    if (began.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
    second_rc = send(emu::kSpKernelChannel, words({0x7E57C0DE}));
    second_sent = true;
  });
  int second_got = 0;
  std::vector<uint8_t> second_reply;
  LoadResult r;
  std::thread loader([&] {
    r = load("orderload", 2000, [&] {
      second.join();
      second_got = receive(emu::kSpKernelChannel, &second_reply);
    });
  });
  loader.join();
  if (second.joinable()) second.join();  // the load failed before its reply
  emu::on_unlocked_sp_work(nullptr);
  EXPECT_TRUE(held);
  EXPECT_EQ(r.rc, 20);
  EXPECT_EQ(r.code, emu::kSpLoadOk);
  EXPECT_EQ(second_rc, 0);
  EXPECT_EQ(second_got, 4);
  EXPECT_EQ(error_code(second_reply), emu::kSpErrorUnsupported);
  const int load_sent = position_in_log(kSendModified, emu::kSpKernelChannel);
  const int second_done = position_in_log(kSendMessage, emu::kSpKernelChannel);
  ASSERT_GE(load_sent, 0);
  ASSERT_GE(second_done, 0);
  EXPECT_LT(load_sent, second_done);
}

// A restart while the second request waits for its turn: the request dies
// with the boot as the load does (its send was taken; no reply comes, in
// that boot or the next).
TEST(UnlockedLoadWork, ARequestWaitingForItsTurnDiesWithARestart) {
  std::promise<void> working;
  bool waited = false;
  emu::on_unlocked_sp_work([&working, &waited] {
    working.set_value();
    waited = vekar_test::wait_until([] { return emu::blocked_waiters() > emu::link_state_waiters(); },
                                    std::chrono::seconds(5));
    emu::restart_sp();
  });
  std::shared_future<void> began = working.get_future().share();
  int second_rc = 1;
  std::thread second([began, &second_rc] {
    if (began.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
    second_rc = send(emu::kSpKernelChannel, words({0x7E57C0DE}));
  });
  int second_got = 0;
  bool booted = false;
  LoadResult r;
  std::thread loader([&] {
    r = load("lostorder", 300, [&] {
      second.join();
      booted = emu::wait_booted(std::chrono::seconds(2));
      second_got = receive(emu::kSpKernelChannel, nullptr, 268, 200);
    });
  });
  loader.join();
  if (second.joinable()) second.join();
  emu::on_unlocked_sp_work(nullptr);
  EXPECT_TRUE(waited);
  EXPECT_LT(r.rc, 0) << "the load's reply died with the boot";
  EXPECT_EQ(second_rc, 0);
  EXPECT_TRUE(booted);
  EXPECT_EQ(second_got, -ETIMEDOUT) << "nor did the waiting request get one";
  EXPECT_TRUE(emu::loaded_apps().empty());
}

TEST(UnlockedLoadWork, ARestartInTheMiddleOfALoadLoadsNothing) {
  emu::on_unlocked_sp_work([] { emu::restart_sp(); });
  const LoadResult r = load("lostload", 300);
  emu::on_unlocked_sp_work(nullptr);
  EXPECT_LT(r.rc, 0) << "the reply died with the boot";
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(2)));
  EXPECT_TRUE(emu::loaded_apps().empty());
  EXPECT_FALSE(server_connected("lostload"));
}

}  // namespace
