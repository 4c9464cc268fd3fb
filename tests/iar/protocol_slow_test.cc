// A command the IAR service never answers: the 5000 ms receive time-out.
#include <gtest/gtest.h>

#include "iar/iar_protocol.h"
#include "iar_fixture.h"
#include "timing.h"
#include "transport/driver.h"

namespace {

using namespace iar_test;
using vekar_test::HasLog;

// Tells a scripted service to stay silent on SET_BUF, sends that command with an allocated shared
// buffer, and checks that the failed exchange also gives back the driver's DMA lock.
TEST(IarProtocolSlow, UnansweredCommandTimesOutAndUnlocksTheBuffer) {
  ScriptedIarService sp;
  sp.attach();
  sp.no_reply(kSetBuf);
  int32_t fd = -1;
  void* addr = vekar_ion_alloc_ex(IAR_SHARED_BUF_SIZE, &fd, 0);
  ASSERT_NE(addr, nullptr);
  emu::clear_command_log();
  int ret = 0;
  double s = vekar_test::seconds_of([&] { ret = vekar::iar_set_buffer_cmd(addr, fd); });
  EXPECT_EQ(ret, -EFAULT);
  // Only a lower bound: a busy machine may take longer, but an earlier return would mean the wait
  // was cut short.
  EXPECT_GE(s, 5.0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] Command failure on Timeout\n"));
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_UNLOCK_DMA_BUF).size(), 1u);
  EXPECT_TRUE(emu::dma_locks().empty());
  vekar_ion_free_ex(addr, IAR_SHARED_BUF_SIZE, fd, 0);
}

}  // namespace
