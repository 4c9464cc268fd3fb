// The library's owner of a mapped DMA buffer: one allocation, released once
// through the release routine (unmapped, descriptor closed, its message), and
// CPU access that is still open at the release ended first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "emu/control.h"
#include "log_matchers.h"
#include "services/dma_buffer_owner.h"
#include <vekar_base/unique_fd.h>
#include "vekar_platform/dma_buf.h"

namespace {

using vekar::dma_buffer;
using vekar_platform::Fn;

// Follows dma_buffer through allocation, moves, explicit reset, destruction and failures. The
// tests copy the descriptor number and address out of the owner, let the owner go, then ask the
// kernel whether that number is open and that page mapped, and count the release messages in the
// log. CPU access is judged by the emulator's counts for the buffer, read through a duplicate
// descriptor once the owner is gone.
constexpr uint32_t kSync = 0x40086200;

bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// mincore fails on an unmapped page, so a result of 0 means the page is there; addr has to be page
// aligned.
bool is_mapped(void* addr) {
  unsigned char vec;
  return mincore(addr, 4096, &vec) == 0;
}

std::string free_message(int fd, uint32_t size) {
  char text[80];
  snprintf(text, sizeof(text), "[vekar_ion_free_ex] Free DmaBuf fd [%d] size [0x%08x]\n", fd, size);
  return text;
}

// Matches the whole message, so a release that logged the rounded 8192 instead of the asked 5000
// would not be counted.
size_t releases_of(int fd, uint32_t size) {
  return vekar_test::find_logs("vekarlib", free_message(fd, size), ANDROID_LOG_DEBUG).size();
}

TEST(DmaBufferOwner, HoldsOneMappedBufferAndReleasesItOnceWithItsAskedSize) {
  int fd = -1;
  uint8_t* addr = nullptr;
  {
    dma_buffer buf = dma_buffer::allocate(5000);
    ASSERT_TRUE(buf.ok());
    fd = buf.fd();
    addr = buf.data();
    EXPECT_EQ(buf.size(), 5000u);
    EXPECT_TRUE(is_open(fd));
    auto shared = vekar_platform::find_dma_buf(fd);
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(vekar_platform::shared_with(*shared, vekar_platform::kVmIdSp));
    addr[4999] = 0x5A;  // mapped read/write
    EXPECT_EQ(releases_of(fd, 5000), 0u);
  }
  EXPECT_FALSE(is_open(fd));
  EXPECT_FALSE(is_mapped(addr));
  EXPECT_EQ(releases_of(fd, 5000), 1u);
}

TEST(DmaBufferOwner, MovesLeaveOneOwnerAndAnExplicitReleaseIsFinal) {
  dma_buffer first = dma_buffer::allocate(4096);
  ASSERT_TRUE(first.ok());
  const int fd = first.fd();
  dma_buffer second(std::move(first));
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first.fd(), -1);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.fd(), fd);

  // Assigning over an owner releases what it held.
  dma_buffer third = dma_buffer::allocate(4096);
  ASSERT_TRUE(third.ok());
  const int third_fd = third.fd();
  third = std::move(second);
  EXPECT_EQ(releases_of(third_fd, 4096), 1u);
  EXPECT_FALSE(is_open(third_fd));
  EXPECT_TRUE(is_open(fd));

  third.reset();
  EXPECT_FALSE(third.ok());
  EXPECT_FALSE(is_open(fd));
  // All three owners are empty by now, so these resets must add no message: the total below stays
  // at two, one for third's first buffer and one for the buffer that was moved twice.
  third.reset();
  first.reset();
  second.reset();
  EXPECT_EQ(releases_of(fd, 4096), 1u);
  EXPECT_EQ(vekar_test::count_logs_containing("Free DmaBuf"), 2u);
}

TEST(DmaBufferOwner, FailedAllocationIsAnEmptyOwnerThatReleasesNothing) {
  vekar_platform::fail_platform_call(Fn::HeapAlloc);
  {
    dma_buffer buf = dma_buffer::allocate(4096);
    EXPECT_FALSE(buf.ok());
    EXPECT_EQ(buf.data(), nullptr);
    EXPECT_EQ(buf.fd(), -1);
    EXPECT_EQ(buf.size(), 0u);
  }
  EXPECT_EQ(vekar_test::count_logs_containing("Free DmaBuf"), 0u);
}

TEST(DmaBufferOwner, CpuAccessOpenAtTheReleaseIsEndedFirst) {
  struct Case {
    const char* name;
    bool end_by_hand;
  };
  for (const Case c : {Case{"released with access open", false}, Case{"ended by hand", true}}) {
    SCOPED_TRACE(c.name);
    vekar::unique_fd witness;  // keeps the buffer's counts readable after the release
    {
      dma_buffer buf = dma_buffer::allocate(4096);
      ASSERT_TRUE(buf.ok());
      const int fd = buf.fd();
      witness.reset(dup(fd));
      ASSERT_EQ(buf.begin_cpu_access(), 0);
      EXPECT_TRUE(buf.cpu_access_open());
      EXPECT_EQ(emu::dma_sync_counts(fd).open, 1u);
      if (c.end_by_hand) {
        EXPECT_EQ(buf.end_cpu_access(), 0);
        EXPECT_FALSE(buf.cpu_access_open());
        EXPECT_EQ(buf.end_cpu_access(), 0);  // nothing open: no second end
      }
    }
    // Both cases must end with the same counts, whether the caller or the destructor ended the
    // access.
    auto counts = emu::dma_sync_counts(witness.get());
    EXPECT_EQ(counts.starts, 1u);
    EXPECT_EQ(counts.ends, 1u);
    EXPECT_EQ(counts.unmatched_ends, 0u);
  }
  EXPECT_TRUE(emu::dma_sync_balanced());
}

TEST(DmaBufferOwner, AFailedStartLeavesNoAccessToEnd) {
  vekar::unique_fd witness;
  {
    dma_buffer buf = dma_buffer::allocate(4096);
    ASSERT_TRUE(buf.ok());
    witness.reset(dup(buf.fd()));
    // The kernel's EIO must not reach the caller, who gets -EFAULT instead.
    emu::fail_next(kSync, 1, EIO);
    EXPECT_EQ(buf.begin_cpu_access(), -EFAULT);
    EXPECT_FALSE(buf.cpu_access_open());
  }
  EXPECT_EQ(emu::dma_sync_counts(witness.get()).ends, 0u);
  // One logged sync command means that the start was neither retried nor followed by an end at the
  // release.
  EXPECT_EQ(emu::command_log(kSync).size(), 1u);
}

}  // namespace
