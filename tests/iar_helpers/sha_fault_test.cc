// SHA-256 engine failures: this binary interposes libcrypto's
// SHA256_Init/Update/Final (passing through to the real ones) so that a test
// can see every update call and make one step fail.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "iar/hash_helpers.h"
#include "image_builder.h"
#include "log_matchers.h"

namespace {

// Replaces the three SHA-256 engine calls for this binary, so that tests can watch how the hash
// helpers feed the engine and make a chosen step fail. The wrappers consult one shared record,
// g_fault, and otherwise forward to the library's own functions. A test resets the record, sets
// the failing step, turns recording on, makes one helper call and turns recording off before it
// looks at the results. The fixture clears the record around each test.
enum class Step { kNone, kInit, kUpdate, kFinal };

// With recording off the wrappers neither note lengths nor fail, whatever the other fields say.
struct ShaFault {
  bool recording = false;
  Step fail = Step::kNone;
  int fail_at = 0;  // 0-based index of the failing update call
  int result = 0;   // what the failing step returns
  std::vector<size_t> update_lengths;
};
ShaFault g_fault;

// RTLD_NEXT skips this binary's own definition; a plain lookup could find the wrapper again and
// recurse without end. The cast is unchecked, so Fn must match the function's real signature.
template <typename Fn>
Fn real(const char* name) {
  void* sym = dlsym(RTLD_NEXT, name);
  if (sym == nullptr) abort();
  return reinterpret_cast<Fn>(sym);
}

}  // namespace

extern "C" int SHA256_Init(SHA256_CTX* c) {
  static auto fn = real<int (*)(SHA256_CTX*)>("SHA256_Init");
  // The real init is skipped, so the context stays unprepared and the caller must stop here.
  if (g_fault.recording && g_fault.fail == Step::kInit) return g_fault.result;
  return fn(c);
}

extern "C" int SHA256_Update(SHA256_CTX* c, const void* data, size_t len) {
  static auto fn = real<int (*)(SHA256_CTX*, const void*, size_t)>("SHA256_Update");
  if (g_fault.recording) {
    // Taken before the push, so the first update has index 0. A failing call's length is recorded
    // as well.
    int index = static_cast<int>(g_fault.update_lengths.size());
    g_fault.update_lengths.push_back(len);
    if (g_fault.fail == Step::kUpdate && index == g_fault.fail_at) return g_fault.result;
  }
  return fn(c, data, len);
}

extern "C" int SHA256_Final(unsigned char* md, SHA256_CTX* c) {
  static auto fn = real<int (*)(unsigned char*, SHA256_CTX*)>("SHA256_Final");
  if (g_fault.recording && g_fault.fail == Step::kFinal) return g_fault.result;
  return fn(md, c);
}

namespace {

class ShaEngine : public ::testing::Test {
 protected:
  void SetUp() override { g_fault = ShaFault{}; }
  // Also runs after a failed ASSERT, which can leave a test with recording still on.
  void TearDown() override { g_fault = ShaFault{}; }
};

TEST_F(ShaEngine, RemainderGoesInALastUpdateEmptyForWholeBlocks) {
  struct Case {
    size_t len;
    std::vector<size_t> updates;
  };
  // The whole blocks go in one call and the rest in another: 100 is 64 + 36. Exact multiples, such
  // as 128, still get a closing update of length 0, while 10 bytes, less than a block, get a
  // single update.
  const Case cases[] = {
      {10, {10}},
      {64, {64, 0}},
      {100, {64, 36}},
      {128, {128, 0}},
      {0x14E000, {0x14E000, 0}},
  };
  std::vector<uint8_t> data(0x14E000, 0x3C);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    g_fault = ShaFault{};
    g_fault.recording = true;
    uint8_t digest[32];
    ASSERT_EQ(vekar::calc_buff_hash(data.data(), c.len, digest), 0);
    g_fault.recording = false;
    EXPECT_EQ(g_fault.update_lengths, c.updates);
    // Every byte went to the engine exactly once.
    size_t total = 0;
    for (size_t n : g_fault.update_lengths) total += n;
    EXPECT_EQ(total, c.len);
  }
}

TEST_F(ShaEngine, EveryFailingStepIsEFAULTWithItsMessages) {
  struct Case {
    const char* what;
    Step fail;
    int fail_at;
    int result;
    size_t len;
    const char* first;
  };
  // With 100 bytes, update 1 is the 36-byte remainder; with 128 it is the empty one. Both 0 and -1
  // must count as failure. A failing final step is logged with the update wording.
  const Case cases[] = {
      {"init", Step::kInit, 0, 0, 100, "[calc_sha256] SHA256 init failed: 0"},
      {"init -1", Step::kInit, 0, -1, 100, "[calc_sha256] SHA256 init failed: -1"},
      {"blocks update", Step::kUpdate, 0, 0, 100, "[calc_sha256] SHA256 update failed: 0"},
      {"remainder update", Step::kUpdate, 1, 0, 100, "[calc_sha256] SHA256 update failed: 0"},
      {"empty last update", Step::kUpdate, 1, -1, 128, "[calc_sha256] SHA256 update failed: -1"},
      {"final", Step::kFinal, 0, 0, 100, "[calc_sha256] SHA256 update failed: 0"},
  };
  uint8_t data[128] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_fault = ShaFault{};
    g_fault.recording = true;
    g_fault.fail = c.fail;
    g_fault.fail_at = c.fail_at;
    g_fault.result = c.result;
    uint8_t digest[32];
    vekar_platform::log_clear();
    EXPECT_EQ(vekar::calc_buff_hash(data, c.len, digest), -EFAULT);
    g_fault.recording = false;
    auto entries = vekar_platform::log_entries();
    // Exactly two messages, the engine step's first and then the caller's with -14, which is
    // -EFAULT.
    ASSERT_EQ(entries.size(), 2u) << vekar_test::dump_logs();
    EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib", c.first);
    EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib", "[calc_buff_hash] failed to calculate sha256, ret: -14");
    EXPECT_EQ(entries[0].text, c.first);
  }
}

TEST_F(ShaEngine, FileHashPassesTheFailureOnWithThePath) {
  const std::string path = "/vendor/firmware_mnt/image/hash_fault.bin";
  ASSERT_TRUE(vekar_test::write_file(path, vekar_test::filler(300, "fault")));
  // Armed only after the file is written, so the fault applies to the call under test alone.
  g_fault.recording = true;
  g_fault.fail = Step::kFinal;
  uint8_t digest[32];
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::calc_file_hash(path.c_str(), digest), -EFAULT);
  g_fault.recording = false;
  EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib",
             "[calc_file_hash] Calculating SHA256 for /vendor/firmware_mnt/image/hash_fault.bin failed: -14");
}

}  // namespace
