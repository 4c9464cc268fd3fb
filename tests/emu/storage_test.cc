// The SP's storage: made at first power-on, read at every use (a person's
// edit counts at once), kept across SP restarts; CMACs with the device key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/cmac.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ap_side.h"
#include "emu/control.h"
#include "emu/sandbox.h"
#include "image_builder.h"
#include "run_command.h"
#include "vekar/vekar_driver.h"

namespace {

using namespace emu_test;
using vekar_test::Bytes;

// Checks the emulator's persistent SP state from both sides: the control API and channel commands
// act on it, and the files under the SP state directory are read or rewritten directly. Most tests
// change one side and look at the other, so a value cached in memory or a changed file format
// makes them fail. The CMAC test instead compares the emulator's result with one calculated by
// libcrypto from the same device key. The last test starts separate emulator runs to see that the
// key outlives a process.
std::string sp_file(const std::string& name) { return std::string(emu::sandbox::kSpStateDir) + "/" + name; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncation replaces the whole file, so entries not in `text` are gone. The stream is flushed and
// closed on return, so the emulator's next read sees the new text.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// AES-128-CMAC through libcrypto's older CMAC interface, apart from the
// emulator's own.
emu::Cmac reference_cmac(const emu::DeviceKey& key, const Bytes& data) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  emu::Cmac out{};
  CMAC_CTX* ctx = CMAC_CTX_new();
  size_t len = 0;
  // The checks are EXPECT because ASSERT needs a function returning void. EVP_aes_128_cbc() takes
  // a 16-byte key, which is the size of the device key.
  EXPECT_EQ(CMAC_Init(ctx, key.data(), key.size(), EVP_aes_128_cbc(), nullptr), 1);
  EXPECT_EQ(CMAC_Update(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(CMAC_Final(ctx, out.data(), &len), 1);
  CMAC_CTX_free(ctx);
  return out;
#pragma GCC diagnostic pop
}

// A 64-byte reply is 16 words, so index 15 is the last one; the callers find the IAR state in its
// upper half.
uint32_t health_check_5_last_word() {
  int rc = 0;
  auto reply = exchange(emu::kCryptoappChannel, words({1000, 5}), &rc);
  EXPECT_EQ(rc, 64);
  EXPECT_EQ(error_code(reply), 0);
  return word(reply, 15);
}

TEST(SpStorage, MadeAtFirstPowerOn) {
  struct stat st;
  ASSERT_EQ(stat(sp_file("device_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 16);
  const emu::DeviceKey key = emu::device_key();
  // The file holds the 16 raw key bytes, not hex text, so it is compared byte for byte.
  const std::string file = read_text(sp_file("device_key"));
  EXPECT_EQ(std::string(key.begin(), key.end()), file);
  EXPECT_NE(key, emu::DeviceKey{});
  EXPECT_EQ(read_text(sp_file("iar_state")), "0\n");
  EXPECT_EQ(emu::sp_iar_state(), 0u);
}

TEST(SpStorage, IarStateFileIsReadAtEveryUseAndSurvivesRestarts) {
  write_text(sp_file("iar_state"), "3\n");  // as a person edits it
  EXPECT_EQ(emu::sp_iar_state(), 3u);
  // State 3 shifted into the upper half over a constant 0xA5A5 gives 0x0003A5A5; after the restart
  // below, state 7 gives 0x0007A5A5.
  EXPECT_EQ(health_check_5_last_word(), 0x0003A5A5u);
  ASSERT_EQ(emu::set_sp_iar_state(7), 0);
  EXPECT_EQ(read_text(sp_file("iar_state")), "7\n");
  emu::restart_sp();
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(2)));
  EXPECT_EQ(health_check_5_last_word(), 0x0007A5A5u);
  // Text that is no number reads as state 0 and is not an error.
  write_text(sp_file("iar_state"), "garbage\n");
  EXPECT_EQ(emu::sp_iar_state(), 0u);
}

TEST(SpStorage, WritesReachTheFilesAndTheFilesAnswerReads) {
  int rc = 0;
  exchange(emu::kCryptoappChannel, words({1002, 17, 0xCAFE, 0}), &rc);
  ASSERT_EQ(rc, 4);
  EXPECT_EQ(read_text(sp_file("sysparams")), "17 0x0000CAFE\n");
  // The emulator writes the value as eight hex digits but also accepts plain decimal, as in "18
  // 5". Parameter 18 exists only through this edit.
  write_text(sp_file("sysparams"), "17 0x0000BEEF\n18 5\n");
  EXPECT_EQ(emu::sp_sysparam(17), 0xBEEFu);
  EXPECT_EQ(emu::sp_sysparam(18), 5u);

  std::vector<uint8_t> write = words({1004, 16, 3});
  // The three words fill 12 bytes, so the data begins at offset 12 and the zero-filled rest makes
  // 256 bytes of room. The third word, 3, is the data's length: just "abc" reaches the file,
  // without the padding.
  write.resize(268);
  write[12] = 'a', write[13] = 'b', write[14] = 'c';
  exchange(emu::kCryptoappChannel, write, &rc);
  ASSERT_EQ(rc, 4);
  EXPECT_EQ(read_text(sp_file("sysdata/16")), "abc");
  EXPECT_EQ(emu::sp_sysdata(16), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(SpStorage, FirmwareCmacTableHandedOverIsKept) {
  std::vector<uint8_t> table(emu::kFwCmacTableSize, 0x5A);
  vekar_fw_cmac_cmd cmd{reinterpret_cast<uintptr_t>(table.data()), table.size()};
  int fd = open("/dev/tevo_utils", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ioctl(fd, VEKAR_UTILS_FW_CMAC, &cmd), 0);
  close(fd);
  EXPECT_EQ(read_text(sp_file("fw_cmac_table")), std::string(table.begin(), table.end()));
}

TEST(SpStorage, ImageCmacIsTheDeviceKeysCmacOfTheHashSegment) {
  const Bytes hash = vekar_test::filler(0x120, "hash-seg");
  vekar_test::ElfSpec layout;
  layout.segments = {vekar_test::headers_segment(), vekar_test::hash_segment(hash),
                   vekar_test::load_segment(0x800, 0x1000, 5, "code"), vekar_test::load_segment(0x100, 0, 4, "ro"),
                   vekar_test::load_segment(0x40, 0x400, 6, "data")};
  const Bytes image = vekar_test::build_elf(layout);
  const emu::Cmac expected = reference_cmac(emu::device_key(), hash);
  EXPECT_EQ(emu::image_cmac(image), expected);
  EXPECT_EQ(emu::device_cmac(hash), expected);
  EXPECT_EQ(emu::image_cmac(vekar_test::wrap_double_signed(image)), expected);
  ASSERT_TRUE(vekar_test::write_file("/tmp/app.elf", image));
  EXPECT_EQ(emu::image_cmac_of_file("/tmp/app.elf"), expected);

  // Images the SP cannot take a hash segment from.
  vekar_test::ElfSpec no_hash = layout;
  // Index 1 is the hash segment, after the headers segment; the remaining segments stay as they
  // were.
  no_hash.segments.erase(no_hash.segments.begin() + 1);
  const Bytes wrapped = vekar_test::wrap_double_signed(image);
  // The hash segment alone is 0x120 bytes, so the first 0x100 bytes of the image cannot hold it,
  // and 40 bytes are fewer than even a 32-bit ELF header's 52.
  const Bytes cases[] = {
      vekar_test::build_elf(no_hash),
      Bytes(image.begin(), image.begin() + 0x100),      // cut inside the hash segment
      Bytes(wrapped.begin(), wrapped.end() - 0x200),    // inner image cut short
      Bytes(image.begin(), image.begin() + 40),          // not even a header
  };
  for (const Bytes& bad : cases) EXPECT_FALSE(emu::image_cmac(bad).has_value());
  EXPECT_FALSE(emu::image_cmac_of_file("/tmp/no-such-image").has_value());
}

TEST(SpStorage, StateDirectoryKeepsTheKeyAcrossRuns) {
  const std::string run = vekar_test::vekar_emu_run("keep") + vekar_test::host_command("cat /.vekar-emu/sp/device_key");
  auto first = vekar_test::run_command(run + " | od -An -tx1");
  ASSERT_EQ(first.status, 0) << first.out;
  auto second = vekar_test::run_command(run + " | od -An -tx1");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(first.out, second.out);
  // Sixteen bytes print as 48 characters and a newline. The size check keeps two empty outputs
  // from passing as equal keys.
  EXPECT_GT(first.out.size(), 40u);
}

}  // namespace
