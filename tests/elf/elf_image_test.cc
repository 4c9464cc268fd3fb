// ELF header validation, segment copies and double-signed unwrapping on
// synthetic images: every refusal with its message, and the boundaries.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "image_builder.h"
#include "log_matchers.h"
#include "vekar.h"

namespace {

using vekar_test::Bytes;
using vekar_test::ElfSpec;
using vekar_test::Segment;

// The two tags separate the sources: header check errors are expected under the first, messages of
// the segment and double-signed functions under the second.
constexpr const char* kVekar = "vekarlib";
constexpr const char* kIar = "iarlib";

// Stores the low byte first, as the little-endian header needs: put16(b, 18, 62) writes 0x3E at 18
// and 0 at 19. The caller must keep at + 1 inside the image.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Writes four bytes, lowest first, with no bounds check.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A header-only image with n empty type-0 program headers.
Bytes image_with_phnum(int n) {
  // The result is 52 bytes of header plus 32 for each entry: 52 bytes for n = 0 and 116 for n = 2,
  // sizes the tests below rely on.
  ElfSpec desc;
  for (int i = 0; i < n; ++i) {
    Segment s;
    s.type = 0;
    s.flags = 0;
    desc.segments.push_back(s);
  }
  return vekar_test::build_elf(desc);
}

// Counts upwards from first and wraps at 256. Different start values give segments whose contents
// can be told apart, so a comparison shows which one was copied.
Bytes data_of(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST(CheckElfHeader, RefusalsInOrderWithTheirMessages) {
  struct Case {
    const char* what;
    // Receives the image and the size to be claimed for it, so a case can lie about the length
    // without shortening the buffer.
    std::function<void(Bytes&, uint64_t&)> damage;
    std::string message;
  };
  // Base: 2 program headers at 52, so the table is 64 bytes and the image 116.
  const std::vector<Case> cases = {
      {"short", [](Bytes&, uint64_t& n) { n = 51; }, "ELF file size [51] too small"},
      {"magic", [](Bytes& b, uint64_t&) { b[3] = 'G'; }, "ELF magic Invalid"},
      {"class", [](Bytes& b, uint64_t&) { b[4] = 2; }, "ELF Class [2] not Class 32"},
      {"data", [](Bytes& b, uint64_t&) { b[5] = 2; }, "ELF Data [2] not Little Endian"},
      {"machine", [](Bytes& b, uint64_t&) { put16(b, 18, 62); }, "ELF e_machine [0x3e] not ARM"},
      {"phnum 17", [](Bytes& b, uint64_t&) { put16(b, 44, 17); }, "ELF e_phnum [0x11] not valid"},
      {"phentsize 56", [](Bytes& b, uint64_t&) { put16(b, 42, 56); },
       "ELF e_phentsize invalid [56] expecting [32]"},
      {"size not above table", [](Bytes&, uint64_t& n) { n = 64; }, "ELF size [64] <= header table tize [64]"},
      {"phoff past end", [](Bytes& b, uint64_t&) { put32(b, 28, 116 - 64 + 1); }, "ELF e_phoff invalid [53]"},
      {"phoff huge", [](Bytes& b, uint64_t&) { put32(b, 28, 0xFFFFFFF0); }, "ELF e_phoff invalid [-16]"},
      // The first failing check is the one reported.
      {"class and machine", [](Bytes& b, uint64_t&) { b[4] = 2; put16(b, 18, 62); }, "ELF Class [2] not Class 32"},
  };
  // Each case starts from a fresh image, so damage never carries over. With a 64-byte table in 116
  // bytes the last valid e_phoff is 52, hence the refusal of 53. The value 0xFFFFFFF0 is logged as
  // signed, which gives -16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = image_with_phnum(2);
    ASSERT_EQ(image.size(), 116u);
    uint64_t size = image.size();
    c.damage(image, size);
    vekar_platform::log_clear();
    EXPECT_EQ(check_elf_header(image.data(), size), -EINVAL);
    EXPECT_LOG(ANDROID_LOG_ERROR, kVekar, "[check_elf_header] " + c.message);
    // Counted before get_elf_phnum runs, because that call may log the same refusal again.
    EXPECT_EQ(vekar_platform::log_entries().size(), 1u) << vekar_test::dump_logs();
    EXPECT_EQ(get_elf_phnum(image.data(), size), -EINVAL);
  }
}

TEST(CheckElfHeader, TableEndingAtTheImageEndPasses) {
  Bytes image = image_with_phnum(2);
  // 116 - 64 = 52, and 52 + 64 = 116 ends the table exactly at the image size. One more is the
  // refused case above.
  put32(image, 28, 116 - 64);  // the table's last byte is the image's last byte
  EXPECT_EQ(check_elf_header(image.data(), image.size()), 0);
}

TEST(CheckElfHeader, SixteenProgramHeadersPassSeventeenFail) {
  // Sixteen is the largest count accepted; the image is then 52 + 16 * 32 = 564 bytes.
  Bytes sixteen = image_with_phnum(16);
  EXPECT_EQ(check_elf_header(sixteen.data(), sixteen.size()), 0);
  EXPECT_EQ(get_elf_phnum(sixteen.data(), sixteen.size()), 16);
  Bytes seventeen = image_with_phnum(17);
  vekar_platform::log_clear();
  EXPECT_EQ(check_elf_header(seventeen.data(), seventeen.size()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kVekar, "[check_elf_header] ELF e_phnum [0x11] not valid");
}

TEST(CheckElfHeader, NullImageIsRefused) {
  // A size of 100 is above the 52-byte minimum, so the length alone does not explain the refusal.
  EXPECT_EQ(check_elf_header(nullptr, 100), -EINVAL);
  EXPECT_EQ(get_elf_phnum(nullptr, 100), -EINVAL);
}

TEST(ElfSegments, BareHeaderPassesButHasNoSegment) {
  Bytes image = image_with_phnum(0);
  ASSERT_EQ(image.size(), 52u);
  // With no entries the table is 0 bytes long, so 52 bytes is still more than the table and an
  // offset of 0 is accepted.
  put32(image, 28, 0);  // e_phoff 0
  EXPECT_EQ(check_elf_header(image.data(), image.size()), 0);
  EXPECT_EQ(get_elf_phnum(image.data(), image.size()), 0);
  uint8_t seg[64];
  vekar_platform::log_clear();
  // Type 0 with flags 0x02000000 is the pair that hash_segment entries are found by throughout
  // these tests. A missing segment is reported at debug level, not as an error.
  EXPECT_EQ(get_segment_from_elf(image.data(), image.size(), seg, sizeof(seg), 0, 0x02000000), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, "[get_segment_from_elf] No ph found for type [0x0] flag [0x2000000]");
}

TEST(ElfSegments, CopiesTheMatchingSegmentWithItsMessages) {
  ElfSpec desc;
  desc.segments.push_back(vekar_test::load_segment(0x40, 0x100, 5, "code"));
  Segment hash = vekar_test::hash_segment(data_of(0x30, 1));
  // A nonzero address lets the expected log line show that p_paddr is really read from the header.
  hash.paddr = 0x8000;
  desc.segments.push_back(hash);
  auto built = vekar_test::build_elf_with_layout(desc);
  const Bytes& image = built.bytes;
  Bytes seg(0x30);
  vekar_platform::log_clear();
  // On success the return value is the number of bytes copied, here the segment's full 0x30.
  ASSERT_EQ(get_segment_from_elf(image.data(), image.size(), seg.data(), seg.size(), 0, 0x02000000), 0x30);
  EXPECT_EQ(seg, data_of(0x30, 1));
  // The file offset is decided by the builder, so it is taken from the returned layout and not
  // written as a constant.
  const uint32_t off = built.segments[1].offset;
  char line[160];
  snprintf(line, sizeof(line),
           "[get_segment_from_elf] ph#[1] p_type [0x0] p_flags [0x02000000] p_offset [0x%x] p_filesz [0x30] "
           "p_paddr [0x8000]",
           off);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, "[get_segment_from_elf] ELF e_phoff [0x34]");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, line);
  snprintf(line, sizeof(line), "[get_segment_from_elf] ph_offset [0x%x]", off);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, line);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, "[get_segment_from_elf] ph_size [0x30]");
  // Only the matching entry is logged.
  EXPECT_EQ(vekar_test::count_logs_containing("ph#["), 1u);
}

// The search does not stop at the first match. Both hash entries are logged, and the later one
// supplies the result: 0x18 bytes starting at 0x90, not the 0x20 bytes starting at 0x10.
TEST(ElfSegments, SecondOfTwoMatchingHeadersWins) {
  ElfSpec desc;
  desc.segments.push_back(vekar_test::hash_segment(data_of(0x20, 0x10)));
  desc.segments.push_back(vekar_test::load_segment(0x40, 0, 5, "code"));
  desc.segments.push_back(vekar_test::hash_segment(data_of(0x18, 0x90)));
  Bytes image = vekar_test::build_elf(desc);
  Bytes seg(0x100, 0);
  vekar_platform::log_clear();
  ASSERT_EQ(get_segment_from_elf(image.data(), image.size(), seg.data(), seg.size(), 0, 0x02000000), 0x18);
  EXPECT_TRUE(std::equal(seg.begin(), seg.begin() + 0x18, data_of(0x18, 0x90).begin()));
  EXPECT_EQ(vekar_test::count_logs_containing("ph#["), 2u);
}

TEST(ElfSegments, MatchingHeaderWithoutFileContentsIsNotFound) {
  ElfSpec desc;
  desc.segments.push_back(vekar_test::hash_segment(data_of(0x20, 0x10)));
  Segment empty = vekar_test::hash_segment(data_of(4, 0));
  // Because the last match wins even when it is empty, the lookup fails and does not fall back to
  // the earlier entry with 0x20 usable bytes.
  empty.filesz_override = 0;  // the last match has no file contents
  desc.segments.push_back(empty);
  Bytes image = vekar_test::build_elf(desc);
  uint8_t seg[64];
  EXPECT_EQ(get_segment_from_elf(image.data(), image.size(), seg, sizeof(seg), 0, 0x02000000), -EINVAL);
}

TEST(ElfSegments, SegmentExactlyTheRoomIsCopiedOneByteMoreFails) {
  ElfSpec desc;
  desc.segments.push_back(vekar_test::hash_segment(data_of(0x41, 3)));
  Bytes image = vekar_test::build_elf(desc);
  // The 0xCC filling differs from the expected data, so bytes the copy failed to write would show.
  Bytes seg(0x41, 0xCC);
  EXPECT_EQ(get_segment_from_elf(image.data(), image.size(), seg.data(), 0x41, 0, 0x02000000), 0x41);
  EXPECT_EQ(seg, data_of(0x41, 3));
  Bytes small(0x40, 0xCC);
  vekar_platform::log_clear();
  EXPECT_EQ(get_segment_from_elf(image.data(), image.size(), small.data(), 0x40, 0, 0x02000000), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, "[get_segment_from_elf] seg_size [0x40] < ph_size [0x41]");
  // A segment too large for the room is refused as a whole: the 0x40 bytes that would have fitted
  // are not written either.
  EXPECT_EQ(small, Bytes(0x40, 0xCC));
}

TEST(ElfSegments, SegmentOutsideTheImageIsRefusedAndNothingCopied) {
  ElfSpec desc;
  desc.segments.push_back(vekar_test::hash_segment(data_of(0x20, 7)));
  // Taken from the undamaged image. The hash data is its last 0x20 bytes, so size - 0x20 is where
  // that segment starts.
  const size_t size = vekar_test::build_elf(desc).size();
  struct Bad {
    const char* what;
    uint32_t offset;
    uint32_t filesz;
    const char* message;  // null: the message is not fixed
  };
  // The third case ends at size - 0x20 + 0x21 = size + 1. In the fourth, the sum of offset and
  // length wraps in 32 bits to size - 0x21, which looks like a position inside the image, so a
  // bounds check must not rely on a 32-bit sum.
  const Bad bad[] = {
      {"starts at the end", static_cast<uint32_t>(size), 4, "ph_offset"},
      {"starts far beyond", 0xFFFFFF00u, 4, "ph_offset"},
      {"ends one byte beyond", static_cast<uint32_t>(size - 0x20), 0x21, nullptr},
      {"huge size from inside", static_cast<uint32_t>(size - 0x20), 0xFFFFFFFFu, nullptr},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    ElfSpec s = desc;
    s.segments[0].offset_override = b.offset;
    s.segments[0].filesz_override = b.filesz;
    Bytes image = vekar_test::build_elf(s);
    Bytes seg(0x10000, 0xCC);
    vekar_platform::log_clear();
    // For the huge length the claimed room is the largest 64-bit value, so the room check cannot
    // be what refuses it; the refusal has to come from the image bounds. The buffer really holds
    // 0x10000 bytes.
    EXPECT_EQ(get_segment_from_elf(image.data(), image.size(), seg.data(), b.filesz == 0xFFFFFFFFu ? ~0ull : 0x10000,
                                   0, 0x02000000),
              -EINVAL);
    if (b.message != nullptr) {
      char line[128];
      snprintf(line, sizeof(line), "[get_segment_from_elf] ph_offset [0x%x] >= elf_size [0x%zx]", b.offset, size);
      EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, line);
    }
    EXPECT_EQ(seg, Bytes(0x10000, 0xCC));
  }
  // Ending exactly at the image's end is fine.
  ElfSpec s = desc;
  // size - 0x20 + 0x20 = size, one byte less than the refused third case.
  s.segments[0].offset_override = static_cast<uint32_t>(size - 0x20);
  Bytes image = vekar_test::build_elf(s);
  Bytes seg(0x20);
  EXPECT_EQ(get_segment_from_elf(image.data(), image.size(), seg.data(), seg.size(), 0, 0x02000000), 0x20);
}

TEST(ElfSegments, NullOutputIsRefused) {
  Bytes image = vekar_test::build_app_image();
  // The image does hold the requested segment, as hash_segment_of shows for the same builder call,
  // so the missing output is what makes this fail.
  EXPECT_EQ(get_segment_from_elf(image.data(), image.size(), nullptr, 100, 0, 0x02000000), -EINVAL);
}

TEST(DoubleSigned, FourHeadersAreDoubleSignedFiveAreNot) {
  struct Case {
    int phnum;
    uint8_t want;
    const char* text;
  };
  // The decision rests on the header count: 0 to 4 means double signed, 5 to 16 does not. The
  // values are both sides of the threshold and both ends of the accepted range, and the entries
  // themselves are empty.
  for (const Case& c : {Case{0, 1, "true"}, Case{4, 1, "true"}, Case{5, 0, "false"}, Case{16, 0, "false"}}) {
    SCOPED_TRACE(c.phnum);
    Bytes image = image_with_phnum(c.phnum);
    // 0xAA is neither 0 nor 1, so a flag that was never written is noticed.
    uint8_t flag = 0xAA;
    vekar_platform::log_clear();
    ASSERT_EQ(is_double_signed_image(image.data(), image.size(), &flag), 0);
    EXPECT_EQ(flag, c.want);
    EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, std::string("[is_double_signed_image] double_signed: ") + c.text);
  }
}

TEST(DoubleSigned, InvalidHeaderLeavesTheFlagUntouched) {
  // Seventeen entries fail the header check, so there is no count to decide on. The caller gets
  // -EINVAL, logged as -22, and must not read the flag.
  Bytes image = image_with_phnum(17);
  uint8_t flag = 0xAA;
  vekar_platform::log_clear();
  EXPECT_EQ(is_double_signed_image(image.data(), image.size(), &flag), -EINVAL);
  EXPECT_EQ(flag, 0xAA);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIar, "[is_double_signed_image] getting phnum failed: [-22]");
  // Here the image is valid, 52 + 2 * 32 = 116 bytes, and the null flag pointer alone causes the
  // refusal.
  EXPECT_EQ(is_double_signed_image(image_with_phnum(2).data(), 116, nullptr), -EINVAL);
}

// Gives the expected bytes for the tests below through the plain lookup, which searches the given
// image itself and never looks into an inner one.
Bytes hash_segment_of(const Bytes& image) {
  Bytes seg(8192);
  int n = get_segment_from_elf(image.data(), image.size(), seg.data(), seg.size(), 0, 0x02000000);
  EXPECT_GT(n, 0);
  // A negative result would turn into a huge size in resize, so a failed lookup yields an empty
  // vector; the EXPECT above has already recorded the failure.
  seg.resize(n > 0 ? n : 0);
  return seg;
}

TEST(SegmentEx, SingleSignedImageIsSearchedDirectly) {
  Bytes app = vekar_test::build_app_image();
  // The application image has more than four headers, as the "false" message below confirms, so
  // both lookups must return the same bytes.
  Bytes want = hash_segment_of(app);
  Bytes seg(8192);
  vekar_platform::log_clear();
  int n = get_segment_from_elf_ex(app.data(), app.size(), seg.data(), seg.size(), 0, 0x02000000);
  ASSERT_EQ(n, static_cast<int>(want.size()));
  seg.resize(n);
  EXPECT_EQ(seg, want);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, "[is_double_signed_image] double_signed: false");
  char line[64];
  snprintf(line, sizeof(line), "[get_segment_from_elf_ex] size of segment: [0x%x]", n);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, line);
}

TEST(SegmentEx, DoubleSignedImageIsSearchedInItsInnerImage) {
  Bytes inner = vekar_test::build_app_image({.label = "inner"});
  for (int extra = 0; extra <= 2; ++extra) {
    SCOPED_TRACE(extra);
    Bytes outer = vekar_test::wrap_double_signed(inner, "outer", extra);
    // The image is unwrapped only with four headers or fewer, so this guards the test's own setup
    // as extra grows.
    ASSERT_LE(get_elf_phnum(outer.data(), outer.size()), 4);
    Bytes outer_hash = hash_segment_of(outer);
    Bytes want = hash_segment_of(inner);
    // If the two hash segments were equal, the comparison below could not tell which image had
    // been searched.
    ASSERT_NE(outer_hash, want);
    Bytes seg(8192);
    vekar_platform::log_clear();
    int n = get_segment_from_elf_ex(outer.data(), outer.size(), seg.data(), seg.size(), 0, 0x02000000);
    ASSERT_EQ(n, static_cast<int>(want.size()));
    seg.resize(n);
    EXPECT_EQ(seg, want);
    EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, "[is_double_signed_image] double_signed: true");
  }
}

TEST(SegmentEx, UnwrapsWithFourProgramHeadersNotWithFive) {
  // The same outer image (its own hash segment and an inner image) with 2 to
  // 3 further headers: up to 4 headers in all the inner image's hash segment
  // is returned, from 5 on the outer image's own.
  Bytes inner = vekar_test::build_app_image({.label = "inner"});
  const Bytes inner_hash = hash_segment_of(inner);
  const Bytes outer_hash = data_of(0x24, 0x70);
  for (int extra = 2; extra <= 3; ++extra) {
    SCOPED_TRACE(extra);
    ElfSpec outer_desc;
    outer_desc.segments.push_back(vekar_test::hash_segment(outer_hash));
    Segment in;
    in.type = 1;
    // Type 1 with flags 0x08000005 is the pair by which get_segment_from_elf_ex finds the inner
    // image; another value here would make the unwrapping fail.
    in.flags = 0x08000005;
    in.data = inner;
    outer_desc.segments.push_back(in);
    for (int i = 0; i < extra; ++i) outer_desc.segments.push_back(vekar_test::load_segment(0x10, 0, 4, "x"));
    Bytes outer = vekar_test::build_elf(outer_desc);
    // The hash entry and the inner image make two, so extra = 2 gives 4 headers and extra = 3
    // gives 5, the two sides of the threshold.
    const int phnum = 2 + extra;
    ASSERT_EQ(get_elf_phnum(outer.data(), outer.size()), phnum);
    Bytes seg(8192);
    vekar_platform::log_clear();
    int n = get_segment_from_elf_ex(outer.data(), outer.size(), seg.data(), seg.size(), 0, 0x02000000);
    ASSERT_GT(n, 0);
    seg.resize(n);
    EXPECT_EQ(seg, phnum <= 4 ? inner_hash : outer_hash);
    EXPECT_LOG(ANDROID_LOG_DEBUG, kIar,
               std::string("[is_double_signed_image] double_signed: ") + (phnum <= 4 ? "true" : "false"));
  }
}

TEST(SegmentEx, FailuresNameTheFailingLookup) {
  Bytes seg(8192);
  // No inner image in a double-signed image.
  Bytes bare = image_with_phnum(3);
  vekar_platform::log_clear();
  EXPECT_EQ(get_segment_from_elf_ex(bare.data(), bare.size(), seg.data(), seg.size(), 0, 0x02000000), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIar,
             "[get_segment_from_elf_ex] getting segment [0x1], flags [0x8000005] from elf failed: [-22]");
  // The inner image lacks the segment asked for.
  Bytes outer = vekar_test::wrap_double_signed(vekar_test::build_app_image());
  vekar_platform::log_clear();
  // The inner image is found this time. The message therefore names the type and flags the caller
  // asked for, not those of the inner image.
  EXPECT_EQ(get_segment_from_elf_ex(outer.data(), outer.size(), seg.data(), seg.size(), 4, 0x1234), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIar,
             "[get_segment_from_elf_ex] getting segment [0x4], flags [0x1234] from elf failed: [-22]");
  // Single signed, segment too large for the room.
  Bytes app = vekar_test::build_app_image();
  vekar_platform::log_clear();
  // The segment exists, but 16 bytes of room are too few. The logged error is the same as for a
  // missing segment; the caller cannot tell the two apart by the return value.
  EXPECT_EQ(get_segment_from_elf_ex(app.data(), app.size(), seg.data(), 16, 0, 0x02000000), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIar,
             "[get_segment_from_elf_ex] getting segment [0x0], flags [0x2000000] from elf failed: [-22]");
  // A bad header is passed on without a message of its own.
  Bytes bad = image_with_phnum(17);
  vekar_platform::log_clear();
  EXPECT_EQ(get_segment_from_elf_ex(bad.data(), bad.size(), seg.data(), seg.size(), 0, 0x02000000), -EINVAL);
  EXPECT_EQ(vekar_platform::log_entries().size(), 1u) << vekar_test::dump_logs();
}

TEST(SegmentEx, NullImageOrOutputIsInvalid) {
  Bytes app = vekar_test::build_app_image();
  uint8_t seg[16];
  // First a null image with a valid output, then a valid image with a null output. Both are caught
  // with the same message.
  for (auto [elf, out] : {std::pair<const uint8_t*, uint8_t*>{nullptr, seg}, {app.data(), nullptr}}) {
    vekar_platform::log_clear();
    EXPECT_EQ(get_segment_from_elf_ex(elf, app.size(), out, sizeof(seg), 0, 0x02000000), -EINVAL);
    EXPECT_LOG(ANDROID_LOG_ERROR, kIar, "[get_segment_from_elf_ex] invalid parameters");
  }
}

TEST(SegmentEx, InnerImageCutShortIsRefusedNotPaddedWithZeros) {
  // The inner header places its hash segment wholly or partly past the inner
  // image's own bytes; the outer image is larger (a big outer hash segment),
  // so only a search within the inner image's length sees the cut.
  struct Case {
    const char* what;
    int32_t start_from_end;  // segment start relative to the inner image's end
    const char* message;     // null: the message is not fixed
  };
  const Case cases[] = {
      {"starts at the inner end", 0, "ph_offset"},
      {"ends past the inner end", -0x20, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElfSpec inner_spec;
    // Five load entries plus the hash entry make six headers in the inner image, while the outer
    // one has two and is therefore unwrapped.
    for (int i = 0; i < 5; ++i) inner_spec.segments.push_back(vekar_test::load_segment(0x10, 0, 4, "x"));
    inner_spec.segments.push_back(vekar_test::hash_segment(data_of(0x40, 1)));
    Bytes inner = vekar_test::build_elf(inner_spec);
    // Computed in 64-bit signed arithmetic because the offset from the end can be negative. With
    // -0x20 the 0x40-byte segment runs 0x20 bytes past the inner image's end.
    const uint32_t start = static_cast<uint32_t>(static_cast<int64_t>(inner.size()) + c.start_from_end);
    // Overwrites p_offset of the sixth entry: 52 bytes of header, five entries of 32, and 4 bytes
    // into the next, which is position 216.
    put32(inner, 52 + 5 * 32 + 4, start);
    ElfSpec outer_spec;
    // These 0x800 bytes make the outer image longer than the inner one, so the damaged offsets
    // would still lie inside a limit taken from the outer length.
    outer_spec.segments.push_back(vekar_test::hash_segment(Bytes(0x800, 0x55)));
    Segment in;
    in.type = 1;
    in.flags = 0x08000005;
    in.data = inner;
    outer_spec.segments.push_back(in);
    Bytes outer = vekar_test::build_elf(outer_spec);
    // The room equals the segment's 0x40 bytes, so the room check passes and the refusal must come
    // from the bounds. The filling shows that no part was copied.
    Bytes seg(0x40, 0xCC);
    vekar_platform::log_clear();
    EXPECT_EQ(get_segment_from_elf_ex(outer.data(), outer.size(), seg.data(), seg.size(), 0, 0x02000000), -EINVAL);
    EXPECT_EQ(seg, Bytes(0x40, 0xCC));
    EXPECT_LOG(ANDROID_LOG_ERROR, kIar,
               "[get_segment_from_elf_ex] getting segment [0x0], flags [0x2000000] from elf failed: [-22]");
    if (c.message != nullptr) {
      char line[128];
      // The logged elf_size has to be the inner image's length, which shows directly which limit
      // the search used.
      snprintf(line, sizeof(line), "[get_segment_from_elf] ph_offset [0x%x] >= elf_size [0x%zx]", start, inner.size());
      EXPECT_LOG(ANDROID_LOG_DEBUG, kIar, line);
    }
  }
}

}  // namespace
