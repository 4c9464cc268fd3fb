// Filling the shared buffer with hash segments and reading the CMACs back:
// the bounds of the data area, the segment table and the image-name table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "iar/shared_buf.h"
#include "iar_fixture.h"

namespace {

using namespace iar_test;
using vekar::iar_shared_buf;
using vekar_test::HasLog;

// The buffer is 0x16000 = 90112 bytes, and 90112 - 52 = 90060. The header is made up of the magic,
// the segment count and eleven segment sizes of 4 bytes each.
constexpr size_t kData = 90060;  // the data area after the 52-byte header

// A buffer exactly as large as the shared buffer on the heap, so that a
// write beyond it is caught by the address sanitizer.
struct HeapBuffer {
  HeapBuffer() : buf(static_cast<iar_shared_buf*>(calloc(1, sizeof(iar_shared_buf)))) {}
  ~HeapBuffer() { free(buf); }
  iar_shared_buf* buf;
  // Copies header and data area alike, so a comparison also reveals a changed count or size, not
  // just changed contents.
  Bytes snapshot() const {
    auto* p = reinterpret_cast<const uint8_t*>(buf);
    return Bytes(p, p + sizeof(*buf));
  }
};

// The bytes depend on both seed and position, so swapped or shifted segments don't compare equal:
// seed 1 gives 2, 15, 28 and so on, modulo 256.
Bytes seg_of(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + 1);
  return b;
}

// The segment count lives in the buffer, but the names and the image count are process-wide. All
// of them have to start empty together, or the entries of one would not match the other.
class SharedBuf : public ::testing::Test {
 protected:
  void SetUp() override {
    make_db_dirs();
    vekar::iar_clear_image_names();
    vekar::g_num_of_image = 0;
  }
  int add(const char* name, const Bytes& seg) {
    return vekar::iar_add_seg_to_shared_buf(name, hb_.buf, seg.data(), static_cast<uint32_t>(seg.size()));
  }
  // Whether a refused add left the buffer and the process-wide tables alone.
  void expect_untouched(const Bytes& before, uint32_t images) {
    EXPECT_EQ(hb_.snapshot(), before);
    EXPECT_EQ(vekar::g_num_of_image, images);
    // Entries below images belong to adds that succeeded; from there on every name must still be
    // empty.
    for (uint32_t i = images; i < IAR_MAX_SEGMENTS; ++i) EXPECT_EQ(vekar::g_image_names[i][0], '\0') << i;
  }
  HeapBuffer hb_;
};

TEST_F(SharedBuf, SegmentsGoBackToBackWithTheirSizesAndNames) {
  ASSERT_EQ(add("tevo1t", seg_of(100, 1)), 0);
  ASSERT_EQ(add("nvm1t", seg_of(37, 2)), 0);
  // The buffer started zeroed, so the magic was written by the adds themselves.
  EXPECT_EQ(hb_.buf->magic, 0x49415200u);
  EXPECT_EQ(hb_.buf->num_seg, 2u);
  EXPECT_EQ(hb_.buf->seg_size[0], 100u);
  EXPECT_EQ(hb_.buf->seg_size[1], 37u);
  EXPECT_EQ(Bytes(hb_.buf->data, hb_.buf->data + 100), seg_of(100, 1));
  EXPECT_EQ(Bytes(hb_.buf->data + 100, hb_.buf->data + 137), seg_of(37, 2));
  EXPECT_STREQ(vekar::g_image_names[0], "tevo1t");
  EXPECT_STREQ(vekar::g_image_names[1], "nvm1t");
  EXPECT_EQ(vekar::g_num_of_image, 2u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[iar_add_seg_to_shared_buf] seg_offset [0x64]"));
  // The CMACs begin right behind the last segment: 100 + 37 = 137 = 0x89. That place moves with
  // every add, so it is final only after the last one.
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[iar_add_seg_to_shared_buf] mac_offset [0x89]"));
}

TEST_F(SharedBuf, ElevenSegmentsFitAndATwelfthIsRefusedWithoutATrace) {
  for (int i = 0; i < IAR_MAX_SEGMENTS; ++i) {
    ASSERT_EQ(add(("img" + std::to_string(i)).c_str(), seg_of(64, static_cast<uint8_t>(i))), 0) << i;
  }
  const Bytes before = hb_.snapshot();
  EXPECT_EQ(add("img11", seg_of(64, 11)), -EINVAL);
  EXPECT_EQ(hb_.snapshot(), before);
  EXPECT_EQ(vekar::g_num_of_image, 11u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_add_seg_to_shared_buf] num_seg == 11, max seg num is: 11"));
}

// The bound of a segment is the data area (which starts 52 bytes into the
// buffer) less the room for the CMACs; counting 0x16000 from the data area
// would let this add write up to 51 bytes past the buffer.
TEST_F(SharedBuf, SegmentEndIsBoundedByTheDataAreaAndTheCmacsNotByTheWholeBuffer) {
  struct Case {
    const char* what;
    uint32_t first;   // size of a first segment (0: none)
    uint32_t second;  // the segment under test
  };
  // The comparison is strict. With 90044 bytes, the segment and its 16-byte CMAC end exactly at
  // 90060 and are still refused. In the two-segment case 1000 + 89028 + 32 is again 90060, while
  // counting only one CMAC would give 90044 and let it through.
  const Case refused[] = {
      {"past the buffer end", 0, IAR_SHARED_BUF_SIZE - 1},
      {"reaching the data area end", 0, kData},
      {"no room for its CMAC", 0, kData - 16},
      {"no room for both CMACs", 1000, kData - 1000 - 32},
      {"empty", 0, 0},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    HeapBuffer fresh;
    // Swapping the pointers gives the fixture a zeroed buffer, and the old one is freed when fresh
    // goes out of scope at the end of the pass.
    std::swap(fresh.buf, hb_.buf);
    vekar::iar_clear_image_names();
    vekar::g_num_of_image = 0;
    uint32_t images = 0;
    if (c.first != 0) {
      ASSERT_EQ(add("first", seg_of(c.first, 3)), 0);
      images = 1;
    }
    const Bytes before = hb_.snapshot();
    vekar_platform::log_clear();
    // The source really has the stated size, so an add that wrongly accepted it would be caught
    // for its write and not for its read.
    Bytes seg = seg_of(c.second, 4);
    EXPECT_EQ(vekar::iar_add_seg_to_shared_buf("second", hb_.buf, seg.data(), c.second), -EINVAL);
    expect_untouched(before, images);
    char text[128];
    // The offset in the message is where the refused segment would have started, which is the size
    // of the first one, or 0 without it.
    snprintf(text, sizeof(text), "[iar_add_seg_to_shared_buf] invalid offset [0x%x] seg_size [0x%x] iar_buf_size [0x16000]",
             c.first, c.second);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, text)) << vekar_test::dump_logs();
  }
}

TEST_F(SharedBuf, TheLargestSegmentThatLeavesRoomForItsCmacIsReadBack) {
  // This is 90043: with the CMAC it ends at 90059, one byte short of the data area's end, the
  // closest that the strict bound allows.
  const uint32_t largest = kData - 16 - 1;
  Bytes seg = seg_of(largest, 5);
  ASSERT_EQ(add("tevo1t", seg), 0);
  Bytes cmac = seg_of(16, 9);
  // The test plays the part of the service here and puts the CMAC directly behind the only
  // segment, where the read looks for it.
  memcpy(hb_.buf->data + largest, cmac.data(), 16);
  EXPECT_EQ(vekar::iar_read_cmac_from_shared_buf(hb_.buf), 0);
  EXPECT_EQ(file_bytes(kPersist + "tevo1t.mac"), cmac);
}

TEST_F(SharedBuf, ACountReadFromTheBufferIsCheckedBeforeItIndexesTheTables) {
  // The count lies in memory shared with the service, so it can't be taken as the number of
  // earlier adds. As an index it would point far outside the eleven-entry tables.
  hb_.buf->num_seg = 0x40000000;
  const Bytes before = hb_.snapshot();
  EXPECT_EQ(add("tevo1t", seg_of(16, 1)), -EINVAL);
  expect_untouched(before, 0);
}

TEST_F(SharedBuf, NamesOfThirtyTwoCharactersAreRefused) {
  // With the terminating zero, 31 characters take 32 bytes and 32 would take 33.
  const std::string ok(31, 'a'), too_long(32, 'a');
  EXPECT_EQ(add(ok.c_str(), seg_of(8, 1)), 0);
  const Bytes before = hb_.snapshot();
  EXPECT_EQ(add(too_long.c_str(), seg_of(8, 1)), -EINVAL);
  expect_untouched(before, 1);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_add_seg_to_shared_buf] invalid name"));
}

TEST_F(SharedBuf, ReadStoresEveryCmacUnderItsNameAndPassesOverAZeroOne) {
  const char* names[] = {"tevo1t", "nvm1t", "macch1t"};
  const uint32_t sizes[] = {200, 64, 120};
  uint32_t off = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(add(names[i], seg_of(sizes[i], static_cast<uint8_t>(i))), 0);
    off += sizes[i];
  }
  Bytes cmacs[3] = {seg_of(16, 40), Bytes(16, 0), seg_of(16, 42)};
  // The segments end at 200 + 64 + 120 = 384, so the CMACs lie at 384, 400 and 416, in segment
  // order.
  for (int i = 0; i < 3; ++i) memcpy(hb_.buf->data + off + 16 * i, cmacs[i].data(), 16);
  // A zero CMAC is reported and passed over, but the call still returns 0 and goes on to the third
  // image. Success therefore doesn't mean that every image has a stored CMAC.
  EXPECT_EQ(vekar::iar_read_cmac_from_shared_buf(hb_.buf), 0);
  EXPECT_EQ(file_bytes(kPersist + "tevo1t.mac"), cmacs[0]);
  EXPECT_FALSE(exists(kPersist + "nvm1t.mac"));
  EXPECT_EQ(file_bytes(kPersist + "macch1t.mac"), cmacs[2]);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[iar_read_cmac_from_shared_buf] iar_db_store_image_cmac(nvm1t) Failed. val: [-22]. continue anyway\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[iar_read_cmac_from_shared_buf] --seg#[2] name [macch1t].\n"));
}

TEST_F(SharedBuf, ReadRefusesBuffersItCannotTrustAndStoresNothing) {
  struct Case {
    const char* what;
    uint32_t magic;
    uint32_t num_seg;
    std::vector<uint32_t> sizes;
    int result;
    const char* message;  // or null
  };
  // Only the empty buffer is no error. For the sizes that wrap, the true sum is 0x100000010, which
  // must be refused although the message shows just its low 32 bits, 0x10.
  const Case cases[] = {
      {"empty", 0x49415200, 0, {}, 0, "[iar_read_cmac_from_shared_buf] num_seg == 0, nothing to do, return"},
      {"wrong magic", 0x49415201, 1, {16}, -EINVAL, nullptr},
      {"twelve segments", 0x49415200, 12, {16}, -EINVAL, "[iar_read_cmac_from_shared_buf] num_seg == 12, max seg num is: 11"},
      {"CMACs past the data area", 0x49415200, 1, {kData - 16}, -EINVAL,
       "[iar_read_cmac_from_shared_buf] invalid offset [0x15fbc]"},
      // In 32 bits these sizes would sum to 0x10 and pass.
      {"sizes whose sum wraps in 32 bits", 0x49415200, 2, {0xFFFFFFF8u, 0x18}, -EINVAL,
       "[iar_read_cmac_from_shared_buf] invalid offset [0x10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vekar_platform::log_clear();
    memset(hb_.buf, 0, sizeof(*hb_.buf));
    hb_.buf->magic = c.magic;
    hb_.buf->num_seg = c.num_seg;
    for (size_t i = 0; i < c.sizes.size(); ++i) hb_.buf->seg_size[i] = c.sizes[i];
    // Real names are set so that a buffer accepted by mistake would produce the very files whose
    // absence is checked below.
    strcpy(vekar::g_image_names[0], "tevo1t");
    strcpy(vekar::g_image_names[1], "nvm1t");
    // The filler is non-zero because a zero CMAC would be skipped anyway, and the missing files
    // would then prove nothing for the cases with small offsets.
    memset(hb_.buf->data, 0x33, 64);
    EXPECT_EQ(vekar::iar_read_cmac_from_shared_buf(hb_.buf), c.result);
    if (c.message != nullptr) {
      EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, c.message)) << vekar_test::dump_logs();
    }
    EXPECT_FALSE(exists(kPersist + "tevo1t.mac"));
    EXPECT_FALSE(exists(kPersist + "nvm1t.mac"));
  }
}

}  // namespace
