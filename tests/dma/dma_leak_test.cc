// A thousand allocations and releases of each subsystem leave no descriptor,
// no mapping and no VM-memory handle behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>

#include "emu/control.h"
#include "vekar.h"
#include "vekar_platform/dma_buf.h"
#include "vekar_platform/log_capture.h"

namespace {

// Each entry joins a descriptor number to its link target, so a descriptor closed and reopened on
// something else changes the set even when the number of open descriptors stays the same.
std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    // The stream opened above is itself listed in the directory, so its descriptor is skipped; the
    // dot test drops "." and "..".
    if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
    char target[512] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    // readlink does not terminate its result, so the string is built from the returned length.
    out.insert(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, n) : "?"));
  }
  closedir(d);
  return out;
}

// File-backed mappings (DMA buffers show as "/memfd:dmabuf:..."); anonymous
// memory comes and goes with the allocator and is not compared.
std::multiset<std::string> file_mappings() {
  std::multiset<std::string> out;
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return out;
  char line[1024];
  while (fgets(line, sizeof(line), f) != nullptr) {
    // A whole maps line is kept, address range included, so a mapping that merely moved also
    // counts as a difference.
    if (strchr(line, '/') != nullptr) out.insert(line);
  }
  fclose(f);
  return out;
}

size_t dma_mappings() {
  size_t n = 0;
  for (const auto& m : file_mappings()) n += m.find("memfd:dmabuf") != std::string::npos ? 1 : 0;
  return n;
}

TEST(DmaLeak, ThousandAllocationsAndReleasesPerSubsystem) {
  vekar_platform::log_set_capture(false);
  for (uint32_t subsys = 0; subsys < 3; ++subsys) {
    SCOPED_TRACE(subsys);
    // One allocation and release before the snapshots puts whatever first use leaves open into the
    // baseline instead of counting it as a leak.
    int32_t warm = -1;
    void* addr = vekar_ion_alloc_ex(4096, &warm, subsys);
    vekar_ion_free_ex(addr, 4096, warm, addr == nullptr ? 1 : 0);

    const auto fds_before = open_descriptors();
    const auto maps_before = file_mappings();
    for (int i = 0; i < 1000; ++i) {
      int32_t fd = -1;
      // Sizes run from 1 to 36964 bytes and pass 4096 at i = 111, which asks for 4108.
      const uint32_t size = 1 + static_cast<uint32_t>(i) * 37;
      void* p = vekar_ion_alloc_ex(size, &fd, subsys);
      ASSERT_GE(fd, 0);
      // Subsystem 0 returns an address along with the descriptor. The others return a null address
      // and a valid descriptor, and are released with a last argument of 1.
      if (subsys == 0) {
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(vekar_sync_start(fd), 0);
        static_cast<uint8_t*>(p)[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(vekar_sync_end(fd), 0);
        // Seeing exactly one mapping while a buffer is live shows that the name filter matches,
        // which gives the zero expected after the loop its meaning.
        if (i == 0) {
          EXPECT_EQ(dma_mappings(), 1u);
        }
        vekar_ion_free(p, static_cast<int32_t>(size), fd);
      } else {
        ASSERT_EQ(p, nullptr);
        vekar_ion_free_ex(nullptr, static_cast<int32_t>(size), fd, 1);
      }
      if (i % 100 == 0) {
        vekar_platform::clear_platform_calls();
        emu::clear_command_log();
      }
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(file_mappings(), maps_before);
    EXPECT_EQ(dma_mappings(), 0u);
    EXPECT_EQ(vekar_platform::live_vm_handles(), 0u);
    // One allocator is expected to outlive the releases, so the baseline here is one and not zero.
    EXPECT_EQ(vekar_platform::live_allocators(), 1u);
  }
  EXPECT_TRUE(emu::dma_sync_balanced());
}

}  // namespace
