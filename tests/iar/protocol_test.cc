// One command exchange with the IAR service and SET_BUF: what crosses the
// driver, the lock of the shared buffer, and every failure's -EFAULT.
#include <gtest/gtest.h>
#include <string.h>

#include "iar/iar_protocol.h"
#include "iar_fixture.h"
#include "timing.h"
#include "transport/driver.h"

namespace {

using namespace iar_test;
using vekar_test::HasLog;

// Runs iar_send_cmd and iar_set_buffer_cmd against a scripted service and judges them by what the
// emulated driver recorded. The fixture attaches the service and empties the command log; a test
// then shapes a reply or makes a driver command fail, sends, and looks at the result, the log
// text, the recorded ioctls, the channel registration and the DMA locks. The command log
// accumulates, so tests clear it again where earlier traffic would blur a count. SharedBuffer ties
// the ION allocation for SET_BUF to a scope.
struct SharedBuffer {
  // The member initialisers below run before this body, so fd is already -1 when its address is
  // passed, and what is assigned here stays.
  SharedBuffer() { addr = vekar_ion_alloc_ex(IAR_SHARED_BUF_SIZE, &fd, 0); }
  ~SharedBuffer() { vekar_ion_free_ex(addr, IAR_SHARED_BUF_SIZE, fd, 0); }
  void* addr = nullptr;
  int32_t fd = -1;
};

size_t count_code(uint32_t code) { return emu::command_log(code).size(); }

class IarProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    sp_.attach();
    // Cleared after attaching, so that counts in a test start from its own traffic.
    emu::clear_command_log();
  }
  ScriptedIarService sp_;
};

TEST_F(IarProtocol, PlainCommandRegistersWaitsSendsReceivesAndUnregisters) {
  uint32_t req = kInit, status = 0;
  // Success is the size of the response, 4 bytes for one status word, not 0; iar_set_buffer_cmd is
  // the one that returns 0.
  ASSERT_EQ(vekar::iar_send_cmd("INIT", &req, 4, &status, nullptr), 4);
  EXPECT_EQ(status, kSuccess);

  std::vector<uint32_t> codes;
  for (const auto& r : emu::command_log()) codes.push_back(r.code);
  // The whole sequence is compared, so a second poll or a repeated registration fails the test
  // too. One connection poll is enough because the service is already attached.
  const std::vector<uint32_t> expected = {VEKAR_IOCTL_LINK_STATE,       VEKAR_IOCTL_REGISTER_CH,
                                          VEKAR_IOCTL_IS_SERVER_CONNECTED, VEKAR_IOCTL_SEND_MESSAGE,
                                          VEKAR_IOCTL_GET_MESSAGE,        VEKAR_IOCTL_UNREGISTER_CH};
  EXPECT_EQ(codes, expected);
  auto send = emu::command_log(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0].ch_name, kIarCh);
  EXPECT_EQ(send[0].timeout_ms, 5000u);
  EXPECT_EQ(send[0].buffer_size, 4u);
  auto get = emu::command_log(VEKAR_IOCTL_GET_MESSAGE);
  EXPECT_EQ(get[0].timeout_ms, 5000u);
  EXPECT_EQ(get[0].buffer_size, 4u);
  EXPECT_FALSE(emu::is_registered(kIarCh));
}

TEST_F(IarProtocol, SetBufferSendsTheBufferAddressWithDmaEntryZeroAtOffsetFourAndKeepsTheLock) {
  SharedBuffer buf;
  ASSERT_NE(buf.addr, nullptr);
  emu::clear_command_log();
  ASSERT_EQ(vekar::iar_set_buffer_cmd(buf.addr, buf.fd), 0);

  auto sent = emu::command_log(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE);
  ASSERT_EQ(sent.size(), 1u);
  // The fields are packed: 4 bytes of id, 8 of address, 4 of size make 16. With natural alignment
  // the address would move to offset 8 and the message would grow to 24.
  ASSERT_EQ(sent[0].payload.size(), 16u);
  uint32_t id, size;
  uint64_t addr;
  memcpy(&id, sent[0].payload.data(), 4);
  memcpy(&addr, sent[0].payload.data() + 4, 8);
  memcpy(&size, sent[0].payload.data() + 12, 4);
  EXPECT_EQ(id, kSetBuf);
  EXPECT_EQ(addr, reinterpret_cast<uintptr_t>(buf.addr));
  EXPECT_EQ(size, 0x16000u);
  EXPECT_EQ(sent[0].timeout_ms, 5000u);
  EXPECT_EQ(sent[0].dma_fds[0], buf.fd);
  // Entry 0 pairs the buffer's descriptor with the place of its address in the payload, right
  // after the 4-byte id. The other three entries are unused, marked by descriptor -1.
  EXPECT_EQ(sent[0].dma_offsets[0], 4u);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(sent[0].dma_fds[i], -1) << i;
    EXPECT_EQ(sent[0].dma_offsets[i], 0u) << i;
  }
  // Locked before the send, and still locked afterwards.
  auto log = emu::command_log();
  auto lock_at = std::find_if(log.begin(), log.end(), [](auto& r) { return r.code == VEKAR_IOCTL_LOCK_DMA_BUF; });
  auto send_at = std::find_if(log.begin(), log.end(),
                              [](auto& r) { return r.code == VEKAR_IOCTL_SEND_MODIFIED_MESSAGE; });
  // Asserted because lock_at is dereferenced below; send_at needs no such check, since exactly one
  // modified message was asserted above.
  ASSERT_NE(lock_at, log.end());
  EXPECT_LT(lock_at - log.begin(), send_at - log.begin());
  EXPECT_EQ(lock_at->ch_name, kIarCh);
  EXPECT_EQ(count_code(VEKAR_IOCTL_UNLOCK_DMA_BUF), 0u);
  auto locks = emu::dma_locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].ch_name, kIarCh);
  EXPECT_EQ(locks[0].size, 0x16000u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] Lock ION buffer for ch [sp_nvm] ok.\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_INFO, kTag, "[iar_set_buffer_cmd] Get SUCCESS from KIV! [0x14d8].\n"));
}

TEST_F(IarProtocol, SetBufferPassesTheStatusWordOnAndTakesZeroAsSuccess) {
  struct Case {
    uint32_t status;
    int result;
  };
  // The word comes back as a signed int, so 0xFFFFFFF0 is 2^32 - 16 and reads as -16. kSuccess is
  // the one nonzero word here that is turned into 0.
  for (Case c : {Case{kSuccess, 0}, Case{0, 0}, Case{7, 7}, Case{0xFFFFFFF0u, -16}}) {
    SharedBuffer buf;
    vekar_platform::log_clear();
    sp_.reply_status(kSetBuf, c.status);
    EXPECT_EQ(vekar::iar_set_buffer_cmd(buf.addr, buf.fd), c.result) << c.status;
    // Goes by the status, not the result: a zero status returns 0 and still logs the error line.
    if (c.status != kSuccess) {
      char text[64];
      snprintf(text, sizeof(text), "[iar_set_buffer_cmd] error from KIV [0x%x].\n", c.status);
      EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, text));
    }
  }
}

TEST_F(IarProtocol, ResponseOfAnotherSizeFailsAfterTheBufferIsUnlocked) {
  struct Case {
    Bytes reply;
    const char* message;
  };
  // Three bytes fit the 4-byte response buffer, so they are received and then refused by the size
  // check. Five do not fit, so the receive itself fails with -90, printed as 0xffffffa6.
  const Case cases[] = {
      {Bytes(3, 1), "[iar_send_cmd] Command failure , invalid ret response size [0x3].\n"},
      {Bytes(5, 1), "[iar_send_cmd] Command failure ret [0xffffffa6].\n"},  // -EMSGSIZE
  };
  for (const auto& c : cases) {
    SharedBuffer buf;
    emu::clear_command_log();
    vekar_platform::log_clear();
    sp_.reply_bytes(kSetBuf, c.reply);
    EXPECT_EQ(vekar::iar_set_buffer_cmd(buf.addr, buf.fd), -EFAULT);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, c.message)) << vekar_test::dump_logs();
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] IAR CMD [SET_BUF] FAILED!"));
    auto unlocks = emu::command_log(VEKAR_IOCTL_UNLOCK_DMA_BUF);
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0].ch_name, kIarCh);
    EXPECT_TRUE(emu::dma_locks().empty());
    EXPECT_FALSE(emu::is_registered(kIarCh));
  }
}

TEST_F(IarProtocol, LinkDownFailsBeforeAnyRegistration) {
  emu::set_link_up(false);
  uint32_t req = kInit, status = 0;
  EXPECT_EQ(vekar::iar_send_cmd("INIT", &req, 4, &status, nullptr), -EFAULT);
  // The checks below read what was recorded during the call, so the link can come back up first.
  emu::set_link_up(true);
  EXPECT_EQ(count_code(VEKAR_IOCTL_REGISTER_CH), 0u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] LINK is DOWN.\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] IAR CMD [INIT] FAILED!"));
}

TEST_F(IarProtocol, NoServerCostsAHundredPollsAboutOneSecondApart) {
  ASSERT_TRUE(emu::remove_sp_app(kIarCh));
  uint32_t req = kInit, status = 0;
  int ret = 0;
  double s = vekar_test::seconds_of([&] { ret = vekar::iar_send_cmd("INIT", &req, 4, &status, nullptr); });
  EXPECT_EQ(ret, -EFAULT);
  // The 100 polls take about a second together, roughly 10 ms each (1 s / 100); at a second apiece
  // the call would last well over a minute and break the upper bound.
  EXPECT_GE(s, 1.0);
  EXPECT_LT(s, 3.0);
  EXPECT_EQ(count_code(VEKAR_IOCTL_IS_SERVER_CONNECTED), 100u);
  EXPECT_EQ(count_code(VEKAR_IOCTL_SEND_MESSAGE), 0u);
  // Polling starts after the channel is registered, so this failure path has a registration to
  // undo.
  EXPECT_FALSE(emu::is_registered(kIarCh));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] Timeout for server connection.\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] IAR CMD [INIT] FAILED!"));
}

TEST_F(IarProtocol, RefusedLockSendsNothing) {
  emu::fail_next(VEKAR_IOCTL_LOCK_DMA_BUF, 1, EPERM);
  SharedBuffer buf;
  EXPECT_EQ(vekar::iar_set_buffer_cmd(buf.addr, buf.fd), -EFAULT);
  EXPECT_EQ(count_code(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE), 0u);
  // The lock was never granted, so there is nothing to release; only the registration has to be
  // undone.
  EXPECT_EQ(count_code(VEKAR_IOCTL_UNLOCK_DMA_BUF), 0u);
  EXPECT_FALSE(emu::is_registered(kIarCh));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] vekar_lock_ion_buffer() err [-1].\n"));
}

// A client whose unregistration the driver refused still holds "sp_nvm";
// the next command lets it go before it registers, and while the driver
// goes on refusing, a command fails at once instead of waiting out the
// busy retries of its registration.
TEST_F(IarProtocol, RefusedUnregistrationIsRetriedByTheNextCommand) {
  uint32_t req = kInit, status = 0;
  // Two refusals cover two commands: the first meets the unregistration that ends the INIT below,
  // the second meets the retry that opens the next one. The third command finds the driver willing
  // again.
  emu::fail_next(VEKAR_IOCTL_UNREGISTER_CH, 2, EIO);
  // The answer had already arrived when the unregistration was refused, so the command still
  // succeeds and only the registration is left over.
  ASSERT_EQ(vekar::iar_send_cmd("INIT", &req, 4, &status, nullptr), 4);
  EXPECT_TRUE(emu::is_registered(kIarCh));

  emu::clear_command_log();
  EXPECT_EQ(vekar::iar_send_cmd("INIT", &req, 4, &status, nullptr), -EFAULT);
  // One attempt per command, and the -5 in the message is the injected -EIO.
  EXPECT_EQ(count_code(VEKAR_IOCTL_UNREGISTER_CH), 1u);
  EXPECT_EQ(count_code(VEKAR_IOCTL_REGISTER_CH), 0u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[iar_send_cmd] unregistering ch [sp_nvm] failed [-5], kept for the next command.\n"));

  emu::clear_command_log();
  ASSERT_EQ(vekar::iar_send_cmd("INIT", &req, 4, &status, nullptr), 4);
  std::vector<uint32_t> codes;
  for (const auto& r : emu::command_log()) {
    if (r.code == VEKAR_IOCTL_UNREGISTER_CH || r.code == VEKAR_IOCTL_REGISTER_CH) codes.push_back(r.code);
  }
  // The first unregistration drops the leftover client; the pair after it belongs to this command.
  const std::vector<uint32_t> expected = {VEKAR_IOCTL_UNREGISTER_CH, VEKAR_IOCTL_REGISTER_CH,
                                          VEKAR_IOCTL_UNREGISTER_CH};
  EXPECT_EQ(codes, expected);
  EXPECT_FALSE(emu::is_registered(kIarCh));
}

}  // namespace
