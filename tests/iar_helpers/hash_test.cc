// SHA-256 of buffers and files: known digests, every chunking, the argument
// checks and agreement with sha256sum on real files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "iar/hash_helpers.h"
#include "log_matchers.h"

namespace {

// A directory of the sandbox's own root (private to this test process).
constexpr const char* kScratch = "/mnt/scratch";

class CalcFileHash : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mkdir(kScratch, 0755) == 0 || errno == EEXIST); }
};

std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string buff_hash_hex(const std::string& data) {
  uint8_t digest[32] = {};
  EXPECT_EQ(vekar::calc_buff_hash(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest), 0);
  return hex(digest, sizeof(digest));
}

// One-shot reference digest through the EVP interface.
std::string reference_hex(const uint8_t* data, size_t n) {
  uint8_t digest[32];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data, n, digest, &len, EVP_sha256(), nullptr), 1);
  return hex(digest, len);
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!data.empty()) {
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  }
  fclose(f);
}

TEST(CalcBuffHash, NistShortMessageVectors) {
  struct Case {
    std::string msg;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\xbd", 1), "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
      {std::string("\xc9\x8c\x8e\x55", 4), "7abc22c0ae5af26ce93dbb94433a0e0b2e119d014f8e7f65bd56c61ccccd9504"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(buff_hash_hex(c.msg), c.digest) << "length " << c.msg.size();
}

TEST(CalcBuffHash, EveryLengthAndBlockMultipleMatchOneShotDigest) {
  std::vector<uint8_t> data(64 * 40 + 7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {256, 1024, 64 * 40}) lengths.push_back(n);
  for (size_t n : lengths) {
    uint8_t digest[32] = {};
    ASSERT_EQ(vekar::calc_buff_hash(data.data(), n, digest), 0);
    EXPECT_EQ(hex(digest, 32), reference_hex(data.data(), n)) << "length " << n;
  }
}

TEST(CalcBuffHash, NullOrZeroArgumentsAreInvalidWithoutMessage) {
  uint8_t data[4] = {1, 2, 3, 4};
  uint8_t digest[32];
  memset(digest, 0xAA, sizeof(digest));
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::calc_buff_hash(nullptr, 4, digest), -EINVAL);
  EXPECT_EQ(vekar::calc_buff_hash(data, 0, digest), -EINVAL);  // not the empty-string digest
  EXPECT_EQ(vekar::calc_buff_hash(data, 4, nullptr), -EINVAL);
  EXPECT_TRUE(vekar_platform::log_entries().empty()) << vekar_test::dump_logs();
  for (uint8_t b : digest) EXPECT_EQ(b, 0xAA);
}

std::string sha256sum_of(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char line[512] = {};
  std::string out = fgets(line, sizeof(line), p) ? std::string(line) : std::string();
  pclose(p);
  return out.substr(0, 64);
}

TEST_F(CalcFileHash, AgreesWithSha256sumOnRealFiles) {
  std::vector<std::string> paths = {"/bin/ls", "/etc/os-release"};
  // This test binary (a large file), by its path in the build, which reaches
  // it from any root the suite runs in (a chroot binds the build at the same
  // place). Not /proc/PID/exe: under a user-mode emulator that link names the
  // emulator to sha256sum, and the ARM program only to the program itself.
  paths.push_back(VEKAR_BUILD_DIR "/tests/test_iar_helpers");
  // Sizes around the block size, written here.
  for (size_t n : {1, 63, 64, 65, 4096}) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    std::string p = std::string(kScratch) + "/hash_" + std::to_string(n);
    write_file(p, data);
    paths.push_back(p);
  }
  for (const auto& p : paths) {
    uint8_t digest[32] = {};
    ASSERT_EQ(vekar::calc_file_hash(p.c_str(), digest), 0) << p;
    std::string want = sha256sum_of(p);
    ASSERT_EQ(want.size(), 64u) << p;
    EXPECT_EQ(hex(digest, 32), want) << p;
  }
}

TEST_F(CalcFileHash, MissingOrEmptyFileIsInvalid) {
  uint8_t digest[32];
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::calc_file_hash("/mnt/scratch/no_such_file", digest), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, "iardb", "[get_file_size] stat() file [/mnt/scratch/no_such_file] failed [-1]\n");
  write_file("/mnt/scratch/empty_file", {});
  EXPECT_EQ(vekar::calc_file_hash("/mnt/scratch/empty_file", digest), -EINVAL);
}

TEST_F(CalcFileHash, UnreadableFileReportsTheReadFailure) {
  // A directory has a size but cannot be read.
  ASSERT_EQ(mkdir("/mnt/scratch/hash_dir", 0755) == 0 || errno == EEXIST, true);
  uint8_t digest[32];
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::calc_file_hash("/mnt/scratch/hash_dir", digest), -EISDIR);
  EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib",
             "[calc_file_hash] reading file /mnt/scratch/hash_dir to buf failed [-21].\n");
}

TEST_F(CalcFileHash, FileReplacedWhileHashedGivesTheDigestOfOneWholeFileOrAFailure) {
  // Another thread keeps replacing the file with a longer and a shorter one.
  // Whatever the moment, a success must carry the digest of one of them: the
  // size must never come from one file and the bytes from the other.
  std::vector<uint8_t> longer(3000), shorter(1000);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < shorter.size(); ++i) shorter[i] = static_cast<uint8_t>(i * 13 + 5);
  const std::string path = std::string(kScratch) + "/swapped";
  const std::string tmp_long = path + ".l", tmp_short = path + ".s";
  write_file(path, longer);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      write_file(tmp_long, longer);
      rename(tmp_long.c_str(), path.c_str());
      write_file(tmp_short, shorter);
      rename(tmp_short.c_str(), path.c_str());
    }
  });
  const std::string want_long = reference_hex(longer.data(), longer.size());
  const std::string want_short = reference_hex(shorter.data(), shorter.size());
  vekar_platform::log_set_capture(false);
  int wrong = 0, succeeded = 0;
  for (int i = 0; i < 3000 && wrong == 0; ++i) {
    uint8_t digest[32] = {};
    if (vekar::calc_file_hash(path.c_str(), digest) != 0) continue;
    ++succeeded;
    std::string got = hex(digest, 32);
    if (got != want_long && got != want_short) ++wrong;
  }
  stop = true;
  swapper.join();
  vekar_platform::log_set_capture(true);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(succeeded, 0);
}

TEST_F(CalcFileHash, FifoHasNoSizeAndIsNotWaitedOn) {
  ASSERT_EQ(mkfifo("/mnt/scratch/fifo", 0600), 0);
  uint8_t digest[32];
  EXPECT_EQ(vekar::calc_file_hash("/mnt/scratch/fifo", digest), -EINVAL);
  uint8_t buf[16];
  EXPECT_EQ(vekar::read_file_to_buf("/mnt/scratch/fifo", buf, sizeof(buf)), -EINVAL);
}

}  // namespace
