// The IAR name taken from an image path, and the swap size and buffer size
// of an app image as its program headers give them.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_builder.h"
#include "log_matchers.h"
#include "services/app_loading.h"
#include "vekar.h"

namespace {

using vekar_test::Bytes;
using vekar_test::Segment;
constexpr const char* kTag = "vekarlib";

TEST(AppFileName, TakenFromThePath) {
  struct Case {
    std::string path;
    const char* name;  // null: refused
  } cases[] = {
      {"/a/b/macch1t.elf", "macch1t"},
      {"dir/a.b.c", "a.b"},
      {"/vendor/firmware_mnt/image/sampleapp1.sig", "sampleapp1"},
      {"d/a.", "a"},
      {"d/012345678901234.elf", "012345678901234"},  // 19 characters after the '/'
      {"d/0123456789012345.elf", "0123456789012345"},  // cut to 19: the last '.' is still there
      {"d/01234567890123456.elf", "01234567890123456"},  // cut to "01234567890123456.e"
      {"d/0123456789012345678.x", nullptr},  // cut before the '.'
      {"app.elf", nullptr},
      {"/abc.d", nullptr},  // a '/' at position 0 does not count
      {"/x/noext", nullptr},
      {"d/.hidden", nullptr},
      {"d/.", nullptr},
      {"d/", nullptr},
      {"x/" + std::string(250, 'a') + "/f.sig", nullptr},  // the last '/' lies beyond 200 characters
      {std::string(190, 'a') + "/f.sig", "f"},
  };
  for (const auto& c : cases) {
    char name[vekar::APP_FILE_NAME_SIZE] = {};
    int ret = vekar::get_file_name_from_path(c.path.c_str(), name);
    if (c.name == nullptr) {
      EXPECT_EQ(ret, -EINVAL) << c.path;
    } else {
      EXPECT_EQ(ret, 0) << c.path;
      EXPECT_STREQ(name, c.name) << c.path;
      EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, std::string("[get_file_name_from_path] file_name [") + c.name + "]");
    }
  }
}

Segment note(size_t size, const std::string& label) {
  Segment s;
  s.type = vekar_test::PT_NULL_TYPE;
  s.flags = 0;
  s.data = vekar_test::filler(size, label);
  return s;
}

// Headers segment, three 0x100-byte type-0 segments (0x1000 each in the
// swap size), then the given loadable segments.
Bytes image_with(std::vector<Segment> loads) {
  vekar_test::ElfSpec layout;
  layout.segments.push_back(vekar_test::headers_segment());
  for (int i = 0; i < 3; ++i) layout.segments.push_back(note(0x100, "n" + std::to_string(i)));
  for (auto& s : loads) layout.segments.push_back(std::move(s));
  return vekar_test::build_elf(layout);
}

Segment load(size_t filesz, size_t memsz) { return vekar_test::load_segment(filesz, memsz, 6, "l"); }

Segment memory_only(uint32_t memsz) {
  Segment s = vekar_test::load_segment(0, 0, 6, "m");
  s.memsz = memsz;
  return s;
}

int swap_of(const Bytes& image, uint64_t* swap) {
  return vekar::calc_app_swap_size(image.data(), image.size(), swap);
}

TEST(AppSwapSize, EveryHeaderCountsInWholePages) {
  struct Case {
    std::vector<std::pair<size_t, size_t>> loads;  // filesz, memsz
    uint32_t aligned;
  } cases[] = {
      {{{0x3000, 0x5000}}, 0x6000},            // 0x5000 + 16 * 21 = 0x5150
      {{{0x100, 0xFC0}}, 0x1000},              // 0xFC0 + 16 * 4 fills the page exactly
      {{{0x100, 0xFC4}}, 0x2000},              // ... and 4 bytes more start the next
      {{{0x400, 0x800}, {0x2000, 0x1000}}, 0x4000},  // larger file size than memory, counted by the file
  };
  for (const auto& c : cases) {
    std::vector<Segment> loads;
    for (auto [f, m] : c.loads) loads.push_back(load(f, m));
    uint64_t swap = 0;
    ASSERT_EQ(swap_of(image_with(loads), &swap), 0);
    // Headers segment (52 + 32 * n bytes) and three small notes: a page each.
    EXPECT_EQ(swap, c.aligned + 0x4000u) << std::hex << c.aligned;
    EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[calc_app_swap_size] sum_non_load [0x04000]");
  }
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[calc_app_swap_size] sum_aligned  [0x06000]");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[calc_app_swap_size] sum_filesz   [0x03000]");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[calc_app_swap_size] sum_memsz    [0x05000]");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[calc_app_swap_size] swap_size    [0x0a000]");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[calc_app_swap_size] phnum [5], app is probably SINGLE-signed");
}

TEST(AppSwapSize, Refusals) {
  uint64_t swap = 0;
  // No memory beyond the file contents.
  EXPECT_EQ(swap_of(image_with({load(0x1000, 0x1000), load(0x200, 0)}), &swap), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[calc_app_swap_size] Expecting sum_filesz [0x01200] < sum_memsz [0x01200]");
  // Not an ELF image.
  Bytes junk(0x1000, 0x11);
  EXPECT_EQ(swap_of(junk, &swap), -EINVAL);
  // The inner image of a double-signed image needs five program headers too.
  vekar_test::ElfSpec four;
  four.segments = {vekar_test::headers_segment(), note(0x10, "a"), note(0x10, "b"), load(0x100, 0x200)};
  Bytes wrapped = vekar_test::wrap_double_signed(vekar_test::build_elf(four));
  EXPECT_EQ(swap_of(wrapped, &swap), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[calc_app_swap_size] ELF e_phnum invalid [4] expecting [5] segment to load");
}

TEST(AppSwapSize, DoubleSignedImageIsMeasuredByItsInnerImage) {
  Bytes inner = image_with({load(0x3000, 0x5000)});
  Bytes outer = vekar_test::wrap_double_signed(inner, "outer", 1);
  uint64_t swap = 0;
  ASSERT_EQ(swap_of(outer, &swap), 0);
  EXPECT_EQ(swap, 0xA000u);
  EXPECT_NO_LOG(kTag, "[calc_app_swap_size] phnum [3], app is probably SINGLE-signed");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[calc_app_swap_size] e_phnum [5]");
}

TEST(AppBufSize, ImageAndSwapInWhole64KiBUnits) {
  EXPECT_EQ(vekar::app_buf_size_for(0x20000, 0x9000), 0x30000u);
  EXPECT_EQ(vekar::app_buf_size_for(0x1, 0xF000), 0x10000u);
  EXPECT_EQ(vekar::app_buf_size_for(0x1, 0xFFFF), 0x10000u);
  EXPECT_EQ(vekar::app_buf_size_for(0x2, 0xFFFF), 0x20000u);
  EXPECT_EQ(vekar::app_buf_size_for(0x100000, 0x100000), 0x200000u);
}

// Sizes that would wrap in 32 bits are refused as an app too big; a swap
// size negative in 32 bits fails the computation.
TEST(AppSwapSize, TooBigOrWrappingSumsAreRefusedByTheLoad) {
  struct Case {
    std::vector<uint32_t> memory;  // memory-only loadable segments
    int result;
    const char* message;
  } cases[] = {
      {{0xFA000}, -ENOMEM, "[vekar_load_app_from_buffer] App too big, swap size [0x00103000]\n"},
      {{0xF0000000u, 0x20000000u}, -ENOMEM, "[vekar_load_app_from_buffer] App too big, swap size [0xffffffff]\n"},
      {{0x90000000u}, -EINVAL, "[vekar_load_app_from_buffer] calc_app_swap_size() failed, ret [0]\n"},
  };
  for (const auto& c : cases) {
    vekar_platform::log_clear();
    std::vector<Segment> loads;
    for (uint32_t m : c.memory) loads.push_back(memory_only(m));
    loads.push_back(load(0x100, 0x200));
    Bytes image = image_with(loads);
    EXPECT_EQ(vekar_load_app_from_buffer("bigapp", "bigapp", image.data(), image.size()), c.result);
    EXPECT_LOG(ANDROID_LOG_ERROR, kTag, c.message);
    EXPECT_EQ(vekar_test::count_logs_containing("app_buf_size"), 0u);
  }
}

}  // namespace
