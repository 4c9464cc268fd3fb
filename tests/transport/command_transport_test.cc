// Command transport: device readiness, the control device's lazy open and
// the failure paths of every command.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "emu/control.h"
#include "emu/sandbox.h"
#include "fd_limit.h"
#include "log_matchers.h"
#include "timing.h"
#include "transport/driver.h"
#include "vekar.h"

namespace {

using namespace std::chrono;
using vekar_test::HasLog;

// Runs the library's commands against the emulated driver and judges them by the value returned,
// by what reached the driver (emu::command_log) and by the lines logged under kTag. The first
// command polls the nodes and opens the control device; later ones reuse the stored descriptor.
// The number of "opened successfully" lines therefore tells how often the device was opened,
// provided no command has opened it before the test starts.
constexpr const char* kTag = "vekarlib";

TEST(CommandTransport, FirstCommandPollsEachNodeOnceLaterNone) {
  long first = vekar_test::millis_of([] { EXPECT_EQ(vekar_enable_ssr(), 0); });
  // The lower bound shows that both nodes were really polled, the upper one that ready nodes do
  // not hold the command up.
  EXPECT_GE(first, 20);
  EXPECT_LT(first, 500);
  // Later commands do not poll: removing the nodes now changes nothing.
  ASSERT_EQ(emu::sandbox::set_node(emu::sandbox::Node::SpKernel, emu::sandbox::NodeKind::Missing), 0);
  long later = vekar_test::millis_of([] { EXPECT_EQ(vekar_enable_ssr(), 0); });
  EXPECT_LT(later, 20);  // polling both nodes would take at least 20 ms
  EXPECT_TRUE(emu::ssr_enabled());
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[open_control_ch] Control channel opened successfully\n"));
  EXPECT_EQ(vekar_test::find_logs(kTag, "[open_control_ch] Control channel opened successfully\n").size(), 1u);
}

TEST(CommandTransport, CommandWithoutRecordReachesDriverWithoutOne) {
  ASSERT_EQ(vekar_restart_sp_subsystem(), 0);
  ASSERT_EQ(vekar_enable_ssr(), 0);
  auto log = emu::command_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, 0x53F3u);
  EXPECT_FALSE(log[0].has_record);
  EXPECT_EQ(log[1].code, 0x53F4u);
  EXPECT_FALSE(log[1].has_record);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_restart_sp_subsystem] Vekar restart SP subsystem cmd\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_enable_ssr] Vekar enable SSR cmd\n"));
  // The library logs the code in decimal: 21491 is 0x53F3, the restart command.
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_ioctl] vekar_ioctl: command ID [21491]\n"));
}

// A command whose code carries a record is refused without one before the
// driver; one without a record still reaches it.
TEST(CommandTransport, NullRecordIsRefusedForEveryCommandThatCarriesOne) {
  // The last two codes are built in place, to show that the refusal follows the bits encoded in
  // the code and not a list of known commands. A size of 4 is enough for it, even with no
  // direction.
  const uint32_t with_record[] = {
      VEKAR_IOCTL_LINK_STATE,         VEKAR_IOCTL_CREATE_SHAREABLE_CH,
      VEKAR_IOCTL_REGISTER_CH,        VEKAR_IOCTL_UNREGISTER_CH,
      VEKAR_IOCTL_IS_SERVER_CONNECTED, VEKAR_IOCTL_SEND_MESSAGE,
      VEKAR_IOCTL_SEND_MODIFIED_MESSAGE, VEKAR_IOCTL_NEXT_REQUEST_SIZE,
      VEKAR_IOCTL_GET_MESSAGE,        VEKAR_IOCTL_LOCK_DMA_BUF,
      VEKAR_IOCTL_UNLOCK_DMA_BUF,
      _IOR('S', 0x77, uint32_t),  // a read-only record
      _IO('S', 0x78) | (4u << _IOC_SIZESHIFT),  // a size without a direction
  };
  ASSERT_EQ(vekar_enable_ssr(), 0);  // the device is open: a refusal is not a missing node
  emu::clear_command_log();
  for (uint32_t code : with_record) {
    SCOPED_TRACE(code);
    EXPECT_EQ(vekar_ioctl(code, nullptr), -EINVAL);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                       "[vekar_ioctl] Invalid NULL argument for command ID [" + std::to_string(code) + "]\n"));
  }
  EXPECT_TRUE(emu::command_log().empty());
  EXPECT_EQ(vekar_ioctl(VEKAR_IOCTL_ENABLE_SSR, nullptr), 0);
  EXPECT_EQ(emu::command_log().size(), 1u);
}

TEST(CommandTransport, DriverFailureReturnsNegatedErrno) {
  // Only the next 0x53F4 command fails: ioctl gives -1 and the library returns errno 5 as -5. The
  // second call finds the failure used up and succeeds.
  emu::fail_next(0x53F4, 1, EIO);
  EXPECT_EQ(vekar_enable_ssr(), -EIO);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ioctl] IOCTL failed: ret[-1], error [-5]\n"));
  EXPECT_EQ(vekar_enable_ssr(), 0);
}

TEST(CommandTransport, StoredDescriptorZeroCountsAsNotOpen) {
  // open returns the lowest free number, so freeing 0 before the first command makes the device
  // take it. The second open gets another number because 0 is still in use, which the fcntl check
  // confirms.
  close(0);
  ASSERT_EQ(vekar_enable_ssr(), 0);  // the control device is opened as descriptor 0
  ASSERT_EQ(fcntl(0, F_GETFL) != -1, true);
  ASSERT_EQ(vekar_enable_ssr(), 0);  // 0 is not a valid stored descriptor: opened again
  EXPECT_EQ(vekar_test::find_logs(kTag, "[open_control_ch] Control channel opened successfully\n").size(), 2u);
  ASSERT_EQ(vekar_enable_ssr(), 0);  // now a real descriptor is stored
  EXPECT_EQ(vekar_test::find_logs(kTag, "[open_control_ch] Control channel opened successfully\n").size(), 2u);
}

TEST(CommandTransport, DescriptorAtLimitIsRefusedAndNextCommandOpensAgain) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1100) {
    // The limit has to exceed 1000, or open itself would fail and the library's own bound on the
    // descriptor would not be reached.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ASSERT_TRUE(vekar::wait_skp_ready());
  std::vector<int> fillers;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Descriptors fill from the lowest free number up, so holding 999 leaves 1000 as the next one
    // the library gets.
    if (fd >= 999) {
      fillers.push_back(fd);
      break;
    }
    fillers.push_back(fd);
  }
  emu::clear_command_log();
  vekar_platform::log_clear();
  EXPECT_EQ(vekar_enable_ssr(), -EMFILE);
  EXPECT_TRUE(emu::command_log().empty());
  // err is 0 because open succeeded; the library refused the number itself and reports -EMFILE,
  // which is -24.
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[open_control_ch] Invalid control channel fd [1000], err [0]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ioctl] Failed to open control channel, ret [-24]\n"));
  EXPECT_EQ(fcntl(1000, F_GETFL), -1);  // the refused descriptor was closed
  // Releasing the upper half frees lower numbers again: with fillers 3 to 999, index 498 is
  // descriptor 501, so the next open stays below 1000.
  for (size_t i = fillers.size() / 2; i < fillers.size(); ++i) close(fillers[i]);
  EXPECT_EQ(vekar_enable_ssr(), 0);
  EXPECT_EQ(emu::command_log().size(), 1u);
}

TEST(CommandTransport, FailedOpenIssuesNothingAndTheNextCommandOpensAgain) {
  ASSERT_TRUE(vekar::wait_skp_ready());  // readiness needs no descriptor
  emu::clear_command_log();
  vekar_platform::log_clear();
  const int ret = vekar_test::with_no_free_descriptor([] { return vekar_enable_ssr(); });
  EXPECT_EQ(ret, -EMFILE);
  EXPECT_TRUE(emu::command_log().empty());
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[open_control_ch] Invalid control channel fd [-1], err [-24]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ioctl] Failed to open control channel, ret [-24]\n"));
  EXPECT_EQ(vekar_enable_ssr(), 0);
  EXPECT_EQ(emu::command_log().size(), 1u);
  EXPECT_EQ(vekar_test::find_logs(kTag, "[open_control_ch] Control channel opened successfully\n").size(), 1u);
}

TEST(CommandTransport, ConcurrentFirstCommandsOpenTheDeviceOnce) {
  std::vector<std::thread> threads;
  // Several threads may find no stored descriptor at first; one has to open the device while the
  // others wait and then reuse the result, or more than one open would be logged.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_EQ(vekar_enable_ssr(), 0); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(vekar_test::find_logs(kTag, "[open_control_ch] Control channel opened successfully\n").size(), 1u);
}

}  // namespace
