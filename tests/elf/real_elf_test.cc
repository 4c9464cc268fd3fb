// ELF inspection on real files nobody here wrote: the shared objects of the
// Debian armhf cross C library (32-bit little-endian ARM), with readelf as
// the reference, and a 64-bit host executable.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "iar/hash_helpers.h"
#include "image_builder.h"
#include "log_matchers.h"
#include "vekar.h"
#include "iar_support.h"

namespace {

using vekar_test::Bytes;

// Uses readelf's text output as the expected answer for the library's ELF routines. The readelf
// function runs the tool and parses its program header table into a ReadelfView, which the
// RealArmElf fixture holds beside the raw file bytes, so each parameterized test compares one
// library file in two readings. The last two tests need no fixture: one feeds a 64-bit host
// executable to the header check, the other writes the builders' own images to disk and lets
// readelf judge them. The readelf tool must be on the PATH.
constexpr const char* kArmLibDir = "/usr/arm-linux-gnueabihf/lib/";
const char* const kArmLibs[] = {"libc.so.6", "ld-linux-armhf.so.3", "libm.so.6", "libpthread.so.0",
                                "libresolv.so.2", "libmemusage.so"};

struct ReadelfHeader {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t offset = 0;
  uint32_t filesz = 0;
};

// phnum is the count readelf announces, and headers are the rows that were parsed. They are kept
// apart so that a skipped row shows up as a mismatch. phnum stays -1 when the announcing line
// never appears, for example when the command gave no output.
struct ReadelfView {
  int phnum = -1;
  std::vector<ReadelfHeader> headers;
};

// Returns what the command wrote to standard output. A failed popen gives an empty string and the
// exit status is dropped, so callers notice failure only by missing content.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

uint32_t type_from_name(const std::string& name) {
  static const std::map<std::string, uint32_t> kTypes = {
      {"NULL", 0},           {"LOAD", 1},           {"DYNAMIC", 2},        {"INTERP", 3},
      {"NOTE", 4},           {"SHLIB", 5},          {"PHDR", 6},           {"TLS", 7},
      {"EXIDX", 0x70000001}, {"GNU_EH_FRAME", 0x6474e550}, {"GNU_STACK", 0x6474e551},
      {"GNU_RELRO", 0x6474e552}, {"GNU_PROPERTY", 0x6474e553}};
  auto it = kTypes.find(name);
  if (it != kTypes.end()) return it->second;
  // Not fatal: parsing goes on with a placeholder type, but the test is already marked as failed.
  ADD_FAILURE() << "unknown program header type " << name;
  return 0xFFFFFFFF;
}

// Parses "readelf -lW": the header count and every program header.
ReadelfView readelf(const std::string& path) {
  ReadelfView v;
  std::istringstream in(run("LC_ALL=C readelf -lW '" + path + "'"));
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (sscanf(line.c_str(), "There are %d program headers", &v.phnum) == 1) continue;
    // The match is case-sensitive, so the preamble's "Elf file type" and "starting at offset" do
    // not start the table early.
    if (line.find("Type") != std::string::npos && line.find("Offset") != std::string::npos) {
      table = true;
      continue;
    }
    if (!table) continue;
    if (line.empty() || line.find("Section to Segment") != std::string::npos) break;
    // readelf prints the interpreter's path on a line of its own below the INTERP row; it is not a
    // header.
    if (line.find("[Requesting") != std::string::npos) continue;
    std::istringstream f(line);
    std::vector<std::string> tok;
    for (std::string t; f >> t;) tok.push_back(t);
    // A full row is Type, Offset, VirtAddr, PhysAddr, FileSiz, MemSiz, at least one flag token and
    // Align, which makes 8. "R E" splits into two tokens and makes 9.
    if (tok.size() < 8) continue;
    ReadelfHeader h;
    h.type = type_from_name(tok[0]);
    h.offset = static_cast<uint32_t>(std::stoul(tok[1], nullptr, 16));
    h.filesz = static_cast<uint32_t>(std::stoul(tok[4], nullptr, 16));
    // Flags are the letters between MemSiz and Align ("R E", "RW", ...).
    for (size_t i = 6; i + 1 < tok.size(); ++i) {
      // The bits are those of p_flags: read 4, write 2, execute 1. "R E" gives 4 | 1 = 5, and "RW"
      // gives 4 | 2 = 6.
      for (char c : tok[i]) h.flags |= c == 'R' ? 4 : c == 'W' ? 2 : c == 'E' ? 1 : 0;
    }
    v.headers.push_back(h);
  }
  return v;
}

// Loads one library and readelf's view of it before each test. A fatal assertion in SetUp keeps
// the test body from running, so the bodies can rely on a non-empty header list, which
// headers.back() needs.
class RealArmElf : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = std::string(kArmLibDir) + GetParam();
    bool ok = false;
    file_ = vekar_test::read_file(path_, &ok);
    ASSERT_TRUE(ok) << path_ << " is missing: scripts/setup.sh installs libc6-armhf-cross";
    view_ = readelf(path_);
    ASSERT_GT(view_.phnum, 0) << "readelf found no program headers in " << path_;
    ASSERT_EQ(view_.headers.size(), static_cast<size_t>(view_.phnum));
  }
  std::string path_;
  Bytes file_;
  ReadelfView view_;
};

TEST_P(RealArmElf, HeaderIsAcceptedAndCountsMatchReadelf) {
  EXPECT_EQ(check_elf_header(file_.data(), file_.size()), 0);
  EXPECT_EQ(get_elf_phnum(file_.data(), file_.size()), view_.phnum);
  uint8_t ds = 0xFF;
  ASSERT_EQ(is_double_signed_image(file_.data(), file_.size(), &ds), 0);
  // Fewer than five program headers count as double signed: 4 headers expect 1, 5 headers expect
  // 0. Presetting ds to 0xFF shows that the call really wrote it.
  EXPECT_EQ(ds, view_.phnum < 5 ? 1 : 0);
  const ReadelfHeader& last = view_.headers.back();
  // The ELF length is the end of the last header in table order, not the file size; section
  // headers and other trailing data are not counted.
  EXPECT_EQ(vekar_test::elf_length(file_.data(), file_.data() + file_.size()),
            static_cast<int>(last.offset + last.filesz));
}

// Type and flags need not be unique. With two read-only LOAD headers, both rounds of the loop
// expect the bytes of the later one.
TEST_P(RealArmElf, EverySegmentIsTheLastMatchingHeadersBytes) {
  for (const ReadelfHeader& h : view_.headers) {
    // The reference: the last header with this type and flags.
    ReadelfHeader want{};
    for (const ReadelfHeader& o : view_.headers) {
      if (o.type == h.type && o.flags == h.flags) want = o;
    }
    SCOPED_TRACE(testing::Message() << std::hex << "type 0x" << h.type << " flags 0x" << h.flags);
    // The 16 extra bytes are a guard zone filled with 0xCC. The call is told only want.filesz
    // bytes of room, so a changed guard byte means an overrun.
    Bytes seg(want.filesz + 16, 0xCC);
    int rc = get_segment_from_elf(file_.data(), file_.size(), seg.data(), want.filesz, h.type, h.flags);
    // Headers without file contents, as GNU_STACK usually is, give an error instead of a length of
    // 0.
    if (want.filesz == 0) {
      EXPECT_EQ(rc, -EINVAL);
      continue;
    }
    ASSERT_EQ(rc, static_cast<int>(want.filesz));
    ASSERT_LE(static_cast<size_t>(want.offset) + want.filesz, file_.size());
    EXPECT_EQ(memcmp(seg.data(), file_.data() + want.offset, want.filesz), 0);
    EXPECT_EQ(seg[want.filesz], 0xCC) << "wrote past the segment";
    // One byte less room than the segment is refused.
    EXPECT_EQ(get_segment_from_elf(file_.data(), file_.size(), seg.data(), want.filesz - 1, h.type, h.flags),
              -EINVAL);
  }
}

INSTANTIATE_TEST_SUITE_P(CrossLibc, RealArmElf, ::testing::ValuesIn(kArmLibs),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so "libc.so.6" becomes "libc_so_6".
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

TEST(RealHostElf, SixtyFourBitExecutableFailsAtTheClassCheck) {
  bool ok = false;
  Bytes file = vekar_test::read_file("/bin/ls", &ok);
  ASSERT_TRUE(ok);
  // Byte 4 of an ELF file is its class, and 2 means 64-bit. This confirms the premise before the
  // refusal is tested.
  ASSERT_EQ(file[4], 2);
  // Cleared right before the call so that the count of one entry below covers this check alone.
  vekar_platform::log_clear();
  EXPECT_EQ(check_elf_header(file.data(), file.size()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, "vekarlib", "[check_elf_header] ELF Class [2] not Class 32");
  EXPECT_EQ(vekar_platform::log_entries().size(), 1u) << vekar_test::dump_logs();
}

TEST(RealHostElf, BuiltImagesReadBackThroughReadelf) {
  // The builders' images are well-formed for an independent reader too.
  Bytes app = vekar_test::build_app_image();
  Bytes ds = vekar_test::wrap_double_signed(app);
  for (const Bytes* image : {&app, &ds}) {
    const std::string path = "/vendor/firmware_mnt/image/readelf_check.elf";
    ASSERT_TRUE(vekar_test::write_file(path, *image));
    ReadelfView v = readelf(path);
    ASSERT_EQ(v.phnum, get_elf_phnum(image->data(), image->size()));
    ASSERT_FALSE(v.headers.empty());
    const ReadelfHeader& last = v.headers.back();
    // Built images end exactly where their last segment ends, so here the ELF length must equal
    // the whole size, unlike in the libraries above.
    EXPECT_EQ(static_cast<size_t>(last.offset) + last.filesz, image->size());
    EXPECT_EQ(vekar_test::elf_length(image->data(), image->data() + image->size()),
              static_cast<int>(image->size()));
  }
}

}  // namespace
