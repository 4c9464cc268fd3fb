// Image-file helpers: file sizes and whole-file reads, app image paths, sysfs
// reads, the firmware name and its two characters, and the bounded ELF length.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "emu/control.h"
#include "iar/hash_helpers.h"
#include "image_builder.h"
#include "log_matchers.h"

namespace {

using vekar_test::Bytes;

// Checks the file and ELF length helpers against real files placed under the image directory and
// images built in memory. The tests mostly follow one pattern: write a file, clear the captured
// log, call the helper, then compare the return value, the output buffer and the exact log lines.
// Outputs are filled with a marker beforehand, so the tests can tell untouched bytes from written
// ones. The log is shared by the whole process, so it has to be cleared before a call whose
// messages are counted. The firmware name tests also share an emulated name file and two globals,
// which makes their order matter.
constexpr const char* kImageDir = "/vendor/firmware_mnt/image/";

std::string image_path(const std::string& name) { return std::string(kImageDir) + name; }

// An empty file (size 0) and a file that cannot be examined (a failure) are
// told apart.
TEST(GetFileSize, SizeOfAFileAndTheFailureWhenMissingOrNull) {
  ASSERT_TRUE(vekar_test::write_file(image_path("sized.bin"), Bytes(1234, 1)));
  ASSERT_TRUE(vekar_test::write_file(image_path("empty.bin"), Bytes()));
  vekar_platform::log_clear();
  // The 7 is a marker that no file here has as its size. It is set again before the missing-file
  // call, where it must survive to show that a failure leaves the output alone.
  uint64_t size = 7;
  EXPECT_EQ(vekar::get_file_size(image_path("sized.bin").c_str(), &size), 0);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(vekar_test::count_logs_containing("[get_file_size] stat() file [/vendor/firmware_mnt/image/sized.bin] "
                                              "size [0x4d2] mode ["),
            1u);
  EXPECT_EQ(vekar::get_file_size(image_path("empty.bin").c_str(), &size), 0);
  EXPECT_EQ(size, 0u);
  size = 7;
  EXPECT_EQ(vekar::get_file_size(image_path("missing.bin").c_str(), &size), -ENOENT);
  EXPECT_EQ(size, 7u);
  EXPECT_LOG(ANDROID_LOG_ERROR, "iardb",
             "[get_file_size] stat() file [/vendor/firmware_mnt/image/missing.bin] failed [-1]\n");
  EXPECT_EQ(vekar::get_file_size(nullptr, &size), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, "iardb", "[get_file_size] invalid param.\n");
}

// The limit is inclusive: 4096 bytes fit a 4096-byte buffer, and a 4095-byte buffer is refused
// outright instead of being given the first 4095 bytes.
TEST(ReadFileToBuf, FileOfExactlyTheBufferSizeIsReadOneByteMoreRefused) {
  Bytes data = vekar_test::filler(4096, "exact");
  ASSERT_TRUE(vekar_test::write_file(image_path("exact.bin"), data));
  Bytes buf(4096, 0);
  EXPECT_EQ(vekar::read_file_to_buf(image_path("exact.bin").c_str(), buf.data(), buf.size()), 4096);
  EXPECT_EQ(buf, data);
  Bytes small(4095, 0xCC);
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::read_file_to_buf(image_path("exact.bin").c_str(), small.data(), small.size()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_DEBUG, "iarlib",
             "[read_file_to_buf] file [/vendor/firmware_mnt/image/exact.bin] size [0x1000] > buf size [0xfff].\n");
  // The fill is still whole, so the size is compared before a single byte is copied.
  EXPECT_EQ(small, Bytes(4095, 0xCC));
  // A larger buffer gets the file's bytes and the count.
  Bytes big(8192, 0xCC);
  EXPECT_EQ(vekar::read_file_to_buf(image_path("exact.bin").c_str(), big.data(), big.size()), 4096);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), big.begin()));
  // The byte just past the file's content keeps its fill: no terminator is added, and the returned
  // count is the one way to know where the data ends.
  EXPECT_EQ(big[4096], 0xCC);
}

// get_file_size gives -ENOENT for a missing file, but read_file_to_buf replaces it with -EINVAL,
// the same value it gives for an empty file. A caller can't tell the two apart by the return
// value.
TEST(ReadFileToBuf, MissingOrEmptyFileIsInvalidNotENOENT) {
  Bytes buf(64);
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::read_file_to_buf(image_path("nothing.bin").c_str(), buf.data(), buf.size()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_DEBUG, "iarlib",
             "[read_file_to_buf] can't get app file [/vendor/firmware_mnt/image/nothing.bin] size.\n");
  ASSERT_TRUE(vekar_test::write_file(image_path("empty.bin"), {}));
  EXPECT_EQ(vekar::read_file_to_buf(image_path("empty.bin").c_str(), buf.data(), buf.size()), -EINVAL);
}

TEST(ReadFileToBuf, OpenAndReadFailuresReturnTheErrno) {
  // At 64 KiB the buffer is meant to exceed the size stat() reports for a small directory.
  // Otherwise the size check would answer -EINVAL and the read that must fail with EISDIR (21)
  // would not be reached.
  Bytes buf(1 << 16);
  // A directory opens but does not read.
  ASSERT_EQ(mkdir(image_path("adir").c_str(), 0755), 0);
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::read_file_to_buf(image_path("adir").c_str(), buf.data(), buf.size()), -EISDIR);
  EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib",
             "[read_file_to_buf] read() file [/vendor/firmware_mnt/image/adir] ret [-1] errno [21] [Is a directory]");
  // Root ignores permission bits, so for root the open of a mode 0 file would succeed and there
  // would be no EACCES to see.
  if (geteuid() != 0) {
    ASSERT_TRUE(vekar_test::write_file(image_path("noread.bin"), Bytes(10, 1)));
    ASSERT_EQ(chmod(image_path("noread.bin").c_str(), 0), 0);
    EXPECT_EQ(vekar::read_file_to_buf(image_path("noread.bin").c_str(), buf.data(), buf.size()), -EACCES);
  }
}

TEST(AppPath, SigIsAppendedOnlyToNamesWithoutADot) {
  struct Case {
    const char* name;
    std::string want;
  };
  // Declared before the table because a case keeps a pointer to its characters. The directory
  // takes 27 of the 255 characters, so 228 of the 300 x's remain and the suffix finds no room.
  const std::string longname(300, 'x');
  const Case cases[] = {
      {"nvm1t", "/vendor/firmware_mnt/image/nvm1t.sig"},
      {"macch1t", "/vendor/firmware_mnt/image/macch1t.sig"},
      {"app.bin", "/vendor/firmware_mnt/image/app.bin"},
      {"a.b.c", "/vendor/firmware_mnt/image/a.b.c"},
      {"", "/vendor/firmware_mnt/image/.sig"},
      // Cut to 255 characters by the bounded appends.
      {longname.c_str(), ("/vendor/firmware_mnt/image/" + longname).substr(0, 255)},
  };
  for (const Case& c : cases) {
    // The call passes no size, so the array has to hold the longest result, 255 characters and the
    // terminator. The 'Z' fill makes the comparison fail if the path is appended to old content or
    // left unterminated.
    char out[256];
    memset(out, 'Z', sizeof(out));
    vekar::get_app_path(c.name, out);
    EXPECT_EQ(std::string(out), c.want) << c.name;
  }
}

TEST(ReadAppToBuf, ReadsTheAppsImageFileWithItsMessages) {
  Bytes image = vekar_test::build_app_image({.label = "nvm1t"});
  ASSERT_TRUE(vekar_test::write_file(image_path("nvm1t.sig"), image));
  ASSERT_TRUE(vekar_test::write_file(image_path("app.bin"), Bytes(100, 7)));
  // 0x14E000 is 1368064, the decimal buffer size expected in the message below.
  Bytes buf(0x14E000);
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::read_app_to_buf("nvm1t", buf.data(), buf.size()), static_cast<int>(image.size()));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), buf.begin()));
  EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib",
             "[read_app_to_buf] read_app_to_buf path [/vendor/firmware_mnt/image/nvm1t.sig] buf_size [1368064]");
  // The image's length comes from the builder, so the expected line is formatted at run time
  // instead of being written out.
  char line[64];
  snprintf(line, sizeof(line), "[read_app_to_buf] read_app_to_buf ret [%zu]", image.size());
  EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib", line);
  EXPECT_EQ(vekar::read_app_to_buf("app.bin", buf.data(), buf.size()), 100);
  vekar_platform::log_clear();
  // A name without a dot is looked up as absent.sig. The missing file arrives as
  // read_file_to_buf's -EINVAL, printed as -22.
  EXPECT_EQ(vekar::read_app_to_buf("absent", buf.data(), buf.size()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib", "[read_app_to_buf] read_app_to_buf ret [-22]");
}

// The result is the number of bytes stored, at most the size asked for: 3 of the file's 5 bytes,
// then all 5 when 8 are allowed. A caller that wants a C string must leave room and add the
// terminator itself.
TEST(ReadSysfs, ReadsWithoutTerminatingAndRefusesNullArguments) {
  const std::string path = std::string(vekar::TEVO_UTILS_SYSFS_DIR) + "calc_fw_cmac_test";
  ASSERT_TRUE(vekar_test::write_file(path, Bytes{'a', 'b', 'c', 'd', 'e'}));
  char buf[8];
  memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(vekar::read_sysfs(path.c_str(), buf, 3), 3);
  EXPECT_EQ(std::string(buf, 8), "abcZZZZZ");
  memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(vekar::read_sysfs(path.c_str(), buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 8), "abcdeZZZ");
  vekar_platform::log_clear();
  // Null arguments give 0 and a message, whereas a missing file gives a negative errno, so a test
  // for negative values alone does not notice them.
  EXPECT_EQ(vekar::read_sysfs(nullptr, buf, 3), 0);
  EXPECT_EQ(vekar::read_sysfs(path.c_str(), nullptr, 3), 0);
  EXPECT_EQ(vekar_test::find_logs("iarlib", "[read_sysfs] invalid param.\n", ANDROID_LOG_ERROR).size(), 2u);
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::read_sysfs("/sys/devices/platform/soc/soc:kalt,tevo_utils/none", buf, 3), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib",
             "[read_sysfs] stat() file [/sys/devices/platform/soc/soc:kalt,tevo_utils/none] ret [-1] errno [2] "
             "[No such file or directory]");
}

// The tests replace or remove the emulated name file, so the default contents are put back after
// each one, including one that ended early on a failed assertion.
class FirmwareName : public ::testing::Test {
 protected:
  void TearDown() override { emu::set_firmware_name_file("tevo1t.b01\n"); }
};

TEST_F(FirmwareName, DefaultFileGivesTheBaseNameAndLeavesTheCharacters) {
  char name[10];
  memset(name, 'Z', sizeof(name));
  vekar_platform::log_clear();
  ASSERT_EQ(vekar::get_firmware_name(name, sizeof(name)), 0);
  EXPECT_STREQ(name, "tevo1t");
  EXPECT_LOG(ANDROID_LOG_DEBUG, "iarlib", "[get_firmware_name] Firmware Name [tevo1t.b01].\n");
  // Success never sets them; the callers do.
  EXPECT_EQ(vekar::g_soc_ver, 0);
  EXPECT_EQ(vekar::g_fw_type, 0);
}

TEST_F(FirmwareName, ContentsTable) {
  struct Case {
    std::string contents;
    size_t dst_size;
    int want;
    const char* name;     // on success
    const char* message;  // error message, or null
  };
  // The name is what stands before the first '.', and that dot must be on the first line:
  // "tevo1t\n.b01" is refused. "tevo" may stand anywhere in it, as in "xtevo3a", and the extension
  // is free. The destination needs room for the terminator: "tevo1t" fits in 7 bytes but not 6,
  // and the ten characters of "tevolong12" do not fit in 10. In the long case 4 + 27 characters
  // already use up the 31.
  const Case cases[] = {
      {"tevo2x.b01\n", 10, 0, "tevo2x", nullptr},
      {"tevo2x.b01", 32, 0, "tevo2x", nullptr},
      {"tevo1t.b01\ntevo9z.b02\n", 32, 0, "tevo1t", nullptr},
      {"xtevo3a.mdt", 32, 0, "xtevo3a", nullptr},
      {"lemo1t.b01\n", 32, -1, nullptr, "[get_firmware_name] Not TEVO firmware name.\n"},
      {"tevo1t\n", 32, -1, nullptr, "[get_firmware_name] Not a valid TEVO firmware name.\n"},
      {"tevo1t\n.b01", 32, -1, nullptr, "[get_firmware_name] Not a valid TEVO firmware name.\n"},
      {"", 32, -1, nullptr, "[get_firmware_name] Not TEVO firmware name.\n"},
      // Only 31 characters count: the '.' beyond them is lost.
      {std::string("tevo") + std::string(27, 'q') + ".b01", 32, -1, nullptr,
       "[get_firmware_name] Not a valid TEVO firmware name.\n"},
      {"tevo1t.b01\n", 6, -EMSGSIZE, nullptr, "[get_firmware_name] failed copying firmware name.\n"},
      {"tevo1t.b01\n", 7, 0, "tevo1t", nullptr},
      {"tevolong12.b01\n", 10, -EMSGSIZE, nullptr, "[get_firmware_name] failed copying firmware name.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("contents \"" + c.contents + "\" size " + std::to_string(c.dst_size));
    emu::set_firmware_name_file(c.contents);
    // Must be at least as large as the biggest dst_size in the table, 32, since the helper is told
    // that size and not the array's own.
    char name[32];
    memset(name, 'Z', sizeof(name));
    vekar_platform::log_clear();
    EXPECT_EQ(vekar::get_firmware_name(name, c.dst_size), c.want);
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name);
    }
    if (c.message != nullptr) {
      EXPECT_LOG(ANDROID_LOG_ERROR, "iarlib", c.message);
    }
    // Only the -1 refusals promise an untouched destination. For -EMSGSIZE nothing is checked
    // about its contents.
    if (c.want == -1) {
      EXPECT_EQ(name[0], 'Z') << "destination written";
    }
  }
  // Neither a refused name nor a failed copy sets the default characters; in these tests only the
  // failure to read the file does.
  EXPECT_EQ(vekar::g_soc_ver, 0);
  EXPECT_EQ(vekar::g_fw_type, 0);
}

TEST_F(FirmwareName, MissingFileGivesTheErrnoAndDefaultCharacters) {
  emu::remove_firmware_name_file();
  char name[10];
  memset(name, 'Z', sizeof(name));
  vekar_platform::log_clear();
  EXPECT_EQ(vekar::get_firmware_name(name, sizeof(name)), -ENOENT);
  // All ten bytes are compared by explicit length because the buffer holds no terminator on this
  // path.
  EXPECT_EQ(std::string(name, sizeof(name)), std::string(10, 'Z'));
  EXPECT_EQ(vekar::g_soc_ver, '1');
  EXPECT_EQ(vekar::g_fw_type, 't');
  // The only message is read_sysfs's.
  EXPECT_EQ(vekar_test::count_logs_containing("[get_firmware_name]"), 0u) << vekar_test::dump_logs();
  EXPECT_EQ(vekar_test::count_logs_containing("[read_sysfs] stat() file "), 1u);
}

// get_elf_size keeps every read inside [elf, end).
TEST(GetElfSize, EndOfTheLastProgramHeadersSegment) {
  Bytes app = vekar_test::build_app_image();
  size_t len = 0;
  EXPECT_EQ(vekar::get_elf_size(app.data(), app.data() + app.size(), &len), 0);
  EXPECT_EQ(len, app.size());
  // Inside a larger buffer: the image's own length.
  auto layout = vekar_test::build_sample_firmware();
  const Bytes& fw = layout.bytes;
  for (size_t off : layout.platform_app_offsets) {
    size_t n = 0;
    ASSERT_EQ(vekar::get_elf_size(fw.data() + off, fw.data() + fw.size(), &n), 0);
    ASSERT_GT(n, 0u);
    // The literal is in two pieces because in "\x7fELF" the E would be taken as another hex digit
    // of the escape.
    EXPECT_EQ(memcmp(fw.data() + off + n, "\x7f" "ELF", 4) == 0 || off + n == fw.size(), true);
  }
}

// Stores the value low byte first, as the 32-bit little-endian ELF fields patched below need.
// There is no bounds check, so at + 1 must lie inside the vector.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Refusals are -EINVAL (never a value that is also an errno of another
// meaning, nor a length) and leave the length untouched.
TEST(GetElfSize, InvalidImagesAreRefused) {
  // Two segments, so that the last program header is not also the first. It starts at 52 + 32 =
  // 84, with its file offset at +4 and its file size at +16.
  vekar_test::ElfSpec desc;
  desc.segments.push_back(vekar_test::hash_segment(Bytes(0x20, 1)));
  desc.segments.push_back(vekar_test::load_segment(0x40, 0, 5, "c"));
  const Bytes good = vekar_test::build_elf(desc);  // 52 + 64 + 0x20 + 0x40 = 212 bytes
  size_t len = 0;
  ASSERT_EQ(vekar::get_elf_size(good.data(), good.data() + good.size(), &len), 0);
  ASSERT_EQ(len, 212u);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    size_t avail;  // bytes given as the buffer (0: all)
    const char* message;
  };
  // Offsets 28 and 44 are the header's table offset and entry count. The cuts are one byte short
  // of the 52-byte header and of the 116 bytes that include the table. The large values catch
  // 32-bit arithmetic: 0xFFFFFFF0 + 64 wraps to 0x30 and 0xFFFFFFF0 + 0x20 to 0x10, both of which
  // would look acceptable. 0x7FFFFFF0 + 0x10 is 0x80000000, one more than an int can hold.
  const Case cases[] = {
      {"no magic", [](Bytes& b) { b[0] = 0; }, 0, "[get_elf_size] no ELF header found"},
      {"fewer than 4 bytes", [](Bytes&) {}, 3, "[get_elf_size] no ELF header found"},
      {"phnum 0", [](Bytes& b) { put16(b, 44, 0); }, 0, "[get_elf_size] Invalid elf size"},
      {"header cut", [](Bytes&) {}, 51, nullptr},
      {"table cut by one byte", [](Bytes&) {}, 52 + 63, nullptr},
      {"phoff far away", [](Bytes& b) { put32(b, 28, 0xFFFFFFF0); }, 0, nullptr},
      {"phnum huge", [](Bytes& b) { put16(b, 44, 0xFFFF); }, 0, nullptr},
      {"sum beyond int", [](Bytes& b) { put32(b, 52 + 32 + 4, 0x7FFFFFF0); put32(b, 52 + 32 + 16, 0x10); }, 0,
       nullptr},
      {"sum beyond 32 bits", [](Bytes& b) { put32(b, 52 + 32 + 4, 0xFFFFFFF0); put32(b, 52 + 32 + 16, 0x20); }, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one case's damage does not carry into the next.
    Bytes b = good;
    c.damage(b);
    size_t avail = c.avail != 0 ? c.avail : b.size();
    // Exactly the bytes given, so that AddressSanitizer sees any read beyond.
    Bytes exact(b.begin(), b.begin() + avail);
    vekar_platform::log_clear();
    size_t untouched = 99;
    EXPECT_EQ(vekar::get_elf_size(exact.data(), exact.data() + exact.size(), &untouched), -EINVAL);
    EXPECT_EQ(untouched, 99u);
    // A null message means the case fixes only the return value and the untouched length.
    if (c.message != nullptr) {
      EXPECT_LOG(ANDROID_LOG_DEBUG, "iarlib", c.message);
    }
  }
  // The largest length that fits an int.
  Bytes b = good;
  put32(b, 52 + 32 + 4, 0x7FFFFFF0);
  put32(b, 52 + 32 + 16, 0xF);
  // The vector still has 212 bytes, yet a length of 0x7FFFFFF0 + 0xF is accepted. Success does not
  // mean the segments lie inside the buffer, so a caller must compare the length with what it
  // holds.
  EXPECT_EQ(vekar::get_elf_size(b.data(), b.data() + b.size(), &len), 0);
  EXPECT_EQ(len, 0x7FFFFFFFu);
  // Only the header and table need be inside the buffer.
  Bytes head(good.begin(), good.begin() + 52 + 64);
  EXPECT_EQ(vekar::get_elf_size(head.data(), head.data() + head.size(), &len), 0);
  EXPECT_EQ(len, 212u);
}

}  // namespace
