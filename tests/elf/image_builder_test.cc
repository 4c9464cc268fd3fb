// The shared image builders give what their users rely on: firmware files
// that a walk like activation's takes apart image by image, with the ELF
// routines of the library; double-signed wrappers around whole images; and
// deterministic, distinct contents.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "iar/hash_helpers.h"
#include "image_builder.h"
#include "vekar.h"
#include "iar_support.h"

namespace {

using vekar_test::Bytes;

constexpr size_t kWorkBufSize = 0x14E000;

// Search forward for the ELF magic in steps of 4 while the 4 bytes fit.
long find_elf(const Bytes& buf, size_t from) {
  for (size_t p = from; p + 4 <= buf.size(); p += 4) {
    if (memcmp(buf.data() + p, "\x7f" "ELF", 4) == 0) return static_cast<long>(p);
  }
  return -1;
}

Bytes hash_segment(const uint8_t* image, size_t len) {
  Bytes seg(8192);
  int n = get_segment_from_elf_ex(image, len, seg.data(), seg.size(), 0, 0x02000000);
  EXPECT_GT(n, 0);
  seg.resize(n > 0 ? n : 0);
  return seg;
}

TEST(ImageBuilders, FirmwareFileWalksLikeActivation) {
  for (int uefi : {0, 1, 3}) {
    SCOPED_TRACE(uefi);
    auto fw = vekar_test::build_sample_firmware({.uefi_apps = uefi});
    ASSERT_LE(fw.bytes.size(), kWorkBufSize);
    ASSERT_GE(fw.bytes.size(), 0x80000u);  // no "too small for inner ELF"
    Bytes work(kWorkBufSize, 0);
    std::copy(fw.bytes.begin(), fw.bytes.end(), work.begin());
    // The firmware image: double signed, searched with the whole buffer's length.
    uint8_t ds = 0;
    ASSERT_EQ(is_double_signed_image(work.data(), work.size(), &ds), 0);
    EXPECT_EQ(ds, 1);
    std::set<Bytes> segments;
    segments.insert(hash_segment(work.data(), work.size()));
    // The four platform apps, each after the previous image's ELF length.
    size_t current = 0;
    for (int i = 0; i < 4; ++i) {
      int len = vekar_test::elf_length(work.data() + current, work.data() + work.size());
      ASSERT_GT(len, 0);
      long found = find_elf(work, current + len);
      ASSERT_EQ(found, static_cast<long>(fw.platform_app_offsets[i])) << vekar_test::PLATFORM_UEFI_APPS[i];
      current = static_cast<size_t>(found);
      int app_len = vekar_test::elf_length(work.data() + current, work.data() + work.size());
      segments.insert(hash_segment(work.data() + current, app_len));
    }
    // 3rd-party UEFI apps from 0x1000 after the fourth app's start.
    std::vector<size_t> third;
    size_t p = current + 0x1000;
    while (p < work.size()) {
      long found = find_elf(work, p);
      if (found < 0) break;
      third.push_back(static_cast<size_t>(found));
      int len = vekar_test::elf_length(work.data() + found, work.data() + work.size());
      ASSERT_GT(len, 0);
      segments.insert(hash_segment(work.data() + found, len));
      p = static_cast<size_t>(found) + len;
    }
    EXPECT_EQ(third, fw.uefi_app_offsets);
    EXPECT_EQ(segments.size(), 5u + uefi) << "every image has a hash segment of its own";
  }
}

TEST(ImageBuilders, AppImagesSuitTheLoader) {
  Bytes app = vekar_test::build_app_image();
  EXPECT_EQ(app.size() % 4, 0u);
  int phnum = get_elf_phnum(app.data(), app.size());
  EXPECT_GE(phnum, 5);
  // Some loadable segment reserves memory beyond its file contents.
  bool bss = false;
  for (int i = 0; i < phnum; ++i) {
    const uint8_t* ph = app.data() + 52 + 32 * i;
    uint32_t type, filesz, memsz;
    memcpy(&type, ph, 4);
    memcpy(&filesz, ph + 16, 4);
    memcpy(&memsz, ph + 20, 4);
    bss = bss || (type == 1 && memsz > filesz);
  }
  EXPECT_TRUE(bss);
  // The inner image of a double-signed wrapper is the whole image.
  Bytes outer = vekar_test::wrap_double_signed(app);
  Bytes inner(outer.size());
  ASSERT_EQ(get_segment_from_elf(outer.data(), outer.size(), inner.data(), inner.size(), 1, 0x08000005),
            static_cast<int>(app.size()));
  inner.resize(app.size());
  EXPECT_EQ(inner, app);
}

TEST(ImageBuilders, ContentsAreDeterministicAndFollowTheLabel) {
  EXPECT_EQ(vekar_test::build_app_image({.label = "a"}), vekar_test::build_app_image({.label = "a"}));
  Bytes a = vekar_test::build_app_image({.label = "a"});
  Bytes b = vekar_test::build_app_image({.label = "b"});
  EXPECT_NE(hash_segment(a.data(), a.size()), hash_segment(b.data(), b.size()));
  // A new firmware version changes every image of the file.
  auto v1 = vekar_test::build_sample_firmware({.version = "1"});
  auto v2 = vekar_test::build_sample_firmware({.version = "2"});
  EXPECT_NE(hash_segment(v1.bytes.data(), v1.bytes.size()), hash_segment(v2.bytes.data(), v2.bytes.size()));
  for (int i = 0; i < 4; ++i) {
    size_t o1 = v1.platform_app_offsets[i], o2 = v2.platform_app_offsets[i];
    EXPECT_NE(hash_segment(v1.bytes.data() + o1, v1.bytes.size() - o1),
              hash_segment(v2.bytes.data() + o2, v2.bytes.size() - o2));
  }
}

// Signed hash segments keep the promise of the generated contents: the byte
// 0x7F appears only in an image's ELF magic, so a firmware file's walk finds
// images only where they start.
TEST(ImageBuilders, TheOnly0x7FBytesAreTheMagicsOfTheImages) {
  ASSERT_TRUE(vekar_test::signing_key().has_value());
  for (int i = 0; i < 40; ++i) {
    const Bytes app = vekar_test::build_app_image({.label = "app" + std::to_string(i)});
    EXPECT_EQ(std::count(app.begin(), app.end(), 0x7F), 1) << i;
  }
  const auto fw = vekar_test::build_sample_firmware({.uefi_apps = 3});
  EXPECT_EQ(std::count(fw.bytes.begin(), fw.bytes.end(), 0x7F), 2 + 4 + 3) << "the firmware is double signed";
}

TEST(ImageBuilders, SampleImageSetHasTheDefaultFirmwareAndApps) {
  auto set = vekar_test::sample_image_set();
  std::vector<std::string> names;
  for (const auto& f : set) {
    names.push_back(f.name);
    EXPECT_EQ(check_elf_header(f.bytes.data(), f.bytes.size()), 0) << f.name;
    Bytes seg(8192);
    EXPECT_GT(get_segment_from_elf_ex(f.bytes.data(), f.bytes.size(), seg.data(), seg.size(), 0, 0x02000000), 0)
        << f.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tevo1t.b01", "macch1t.sig", "sampleapp1.sig", "sampleapp2.sig"}));
}

}  // namespace
