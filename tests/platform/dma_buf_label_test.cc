// A buffer's label is what a process that was handed its descriptor (the
// emulator host behind the CUSE nodes) knows of it: its heap, and whether it
// is shared with the SP's VM.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "vekar_platform/dma_buf.h"

namespace {

using vekar_platform::DmaBufLabel;

TEST(DmaBufLabel, ParsesWhatTheAllocatorWritesAndNothingElse) {
  struct Case {
    const char* label;
    bool ok;
    const char* heap;
    bool shared;
  } cases[] = {
      {"vekar:kalt,sp-hlos+sp", true, "kalt,sp-hlos", true},
      {"vekar:kalt,sp-hlos", true, "kalt,sp-hlos", false},
      {"vekar:kalt,secure-sp-tz", true, "kalt,secure-sp-tz", false},
      {"vekar:kalt,secure-sp-modem+sp", true, "kalt,secure-sp-modem", true},
      {"dmabuf:kalt,sp-hlos", true, "kalt,sp-hlos", true},  // a memory file: heap 0 counts as shared
      {"dmabuf:kalt,secure-sp-tz", true, "kalt,secure-sp-tz", false},
      {"vekar:kalt,other+sp", false, "", false},
      {"vekar:+sp", false, "", false},
      {"kalt,sp-hlos", false, "", false},
      {"", false, "", false},
  };
  for (const Case& c : cases) {
    DmaBufLabel out;
    EXPECT_EQ(vekar_platform::parse_dma_buf_label(c.label, &out), c.ok) << c.label;
    if (!c.ok) continue;
    EXPECT_EQ(out.heap, c.heap) << c.label;
    EXPECT_EQ(out.shared_with_sp, c.shared) << c.label;
  }
}

TEST(DmaBufLabel, OfAMemoryFileIsItsNameAndOfOtherFilesEmpty) {
  const int memfd = memfd_create("dmabuf:kalt,sp-hlos", MFD_CLOEXEC);
  ASSERT_GE(memfd, 0);
  EXPECT_EQ(vekar_platform::dma_buf_label_of(memfd), "dmabuf:kalt,sp-hlos");
  EXPECT_FALSE(vekar_platform::is_kernel_dma_buf(memfd));
  close(memfd);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(vekar_platform::dma_buf_label_of(pipe_fds[0]), "");
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_EQ(vekar_platform::dma_buf_label_of(-1), "");
}

}  // namespace
