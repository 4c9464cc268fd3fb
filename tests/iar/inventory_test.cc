// The image inventory of activation: the firmware file and the images packed
// in it, the platform's non-UEFI app and the caller's apps; what reaches the
// shared buffer (in order) and the database, and damaged firmware files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "iar/hash_helpers.h"
#include "iar/inventory.h"
#include "iar_fixture.h"
#include "iar_support.h"

namespace {

using namespace iar_test;
using namespace vekar_test;
using vekar_test::HasLog;

// Order matters: this is the sequence in which the apps follow the firmware in the file, so the
// index of a name is also its index in platform_apps.
constexpr const char* kPacked[4] = {"nvm1t", "asym1t", "crypt1t", "keym1t"};

// Every test runs the phases of one inventory in sequence over the same three buffers. Each phase
// appends segments to the shared buffer and names to a process-wide table, so results pile up from
// phase to phase and the order of the calls decides the order of the segments.
class Inventory : public ::testing::Test {
 protected:
  // The shared buffer has to start zeroed, because its num_seg is the count that the helpers below
  // trust. g_soc_ver and g_fw_type are not reset here, so a test that skips the firmware phase
  // sets both itself.
  void SetUp() override {
    make_db_dirs();
    work_ = static_cast<uint8_t*>(calloc(1, IAR_WORK_BUF_SIZE));
    seg_ = static_cast<uint8_t*>(calloc(1, IAR_SEG_BUF_SIZE));
    shared_ = static_cast<vekar::iar_shared_buf*>(calloc(1, sizeof(vekar::iar_shared_buf)));
    // inv_ only borrows these pointers. The fixture owns the memory and frees it in TearDown.
    inv_.work = work_;
    inv_.seg = seg_;
    inv_.shared = shared_;
    // The name table and the image count outlive a fixture object, so names from an earlier test
    // would otherwise still be there.
    vekar::iar_clear_image_names();
    vekar::g_num_of_image = 0;
  }
  // Some tests call TearDown and SetUp by hand to start over in mid-test, and the framework calls
  // TearDown once more at the end. Each call must therefore match exactly one SetUp.
  void TearDown() override {
    free(work_);
    free(seg_);
    free(shared_);
    work_ = seg_ = nullptr;
    shared_ = nullptr;
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on without the
  // file and fails in its own checks.
  void put_firmware(const Bytes& bytes) { ASSERT_TRUE(write_file(kImages + "tevo1t.b01", bytes)); }
  // Firmware phase, then the packed platform apps.
  int firmware_and_packed_apps() {
    // The first error ends the sequence, so keym_ is meaningful only after a return of 0. It then
    // holds the offset and length of the fourth packed app, from which the search for third-party
    // apps takes its start.
    int ret = vekar::calc_and_store_fw_info(inv_);
    if (ret != 0) return ret;
    return vekar::calc_and_store_gex_uefi_apps_info(inv_, &keym_);
  }
  // The count comes from the shared buffer but the names come from the process-wide table, so a
  // comparison with this list also shows that the two have stayed in step.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < shared_->num_seg; ++i) out.push_back(vekar::g_image_names[i]);
    return out;
  }
  // The buffer stores sizes but no offsets, so the start is the sum of all earlier sizes: with
  // sizes 100 and 37, segment 1 covers bytes 100 to 136. The index must be below num_seg.
  Bytes segment(uint32_t i) const {
    uint64_t off = 0;
    for (uint32_t k = 0; k < i; ++k) off += shared_->seg_size[k];
    return Bytes(shared_->data + off, shared_->data + off + shared_->seg_size[i]);
  }

  uint8_t* work_ = nullptr;
  uint8_t* seg_ = nullptr;
  vekar::iar_shared_buf* shared_ = nullptr;
  vekar::iar_inventory inv_;
  vekar::packed_image keym_;
};

// The range is half open: the byte at next already belongs to the following image.
Bytes image_at(const BuiltFirmware& fw, size_t offset, size_t next) {
  return Bytes(fw.bytes.begin() + static_cast<long>(offset), fw.bytes.begin() + static_cast<long>(next));
}

TEST_F(Inventory, FirmwareAndEveryPackedImageInOrderWithTheirOwnLengths) {
  FirmwareOptions o;
  o.uefi_apps = 2;
  BuiltFirmware fw = build_sample_firmware(o);
  put_firmware(fw.bytes);

  ASSERT_EQ(firmware_and_packed_apps(), 0) << dump_logs();
  EXPECT_EQ(vekar::g_soc_ver, '1');
  EXPECT_EQ(vekar::g_fw_type, 't');
  ASSERT_EQ(vekar::calc_and_store_3rd_party_uefi_apps_info(inv_, keym_), 0) << dump_logs();

  const std::vector<std::string> expected = {"tevo1t", "nvm1t", "asym1t", "crypt1t", "keym1t", "uefi0", "uefi1"};
  ASSERT_EQ(names(), expected);
  std::vector<size_t> starts = {fw.platform_app_offsets[0], fw.platform_app_offsets[1], fw.platform_app_offsets[2],
                                fw.platform_app_offsets[3], fw.uefi_app_offsets[0],    fw.uefi_app_offsets[1]};
  std::vector<size_t> ends = {starts[1], starts[2], starts[3], 0, starts[5], fw.bytes.size()};
  ends[3] = fw.platform_app_offsets[3] + static_cast<size_t>(vekar_test::elf_length(fw.bytes.data() + starts[3],
                                                                                 fw.bytes.data() + fw.bytes.size()));
  EXPECT_EQ(segment(0), hash_segment_of(image_at(fw, 0, starts[0])));
  for (size_t i = 0; i < starts.size(); ++i) {
    Bytes image = image_at(fw, starts[i], ends[i]);
    EXPECT_EQ(segment(static_cast<uint32_t>(i + 1)), hash_segment_of(image)) << expected[i + 1];
    const char* fmt = i < 4 ? "[calc_and_store_gex_uefi_apps_info] gex app [%s] file size [%d] KB"
                            : "[calc_and_store_3rd_party_uefi_apps_info] 3rd party uefi app [%s] file size [%d] KB";
    char text[160];
    snprintf(text, sizeof(text), fmt, expected[i + 1].c_str(), static_cast<int>(image.size() / 1024));
    EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, text));
  }
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[calc_and_store_3rd_party_uefi_apps_info] store [2] 3rd party UEFI apps hash succeeded\n"));
  // The phases write nothing; their records then give the firmware's copy
  // and hash, and nothing for the packed apps.
  EXPECT_TRUE(dir_names(kPersist).empty());
  ASSERT_EQ(vekar::store_inventory_records(inv_), 0) << dump_logs();
  EXPECT_EQ(file_bytes(kPersist + "tevo1t.b01"), fw.bytes);
  EXPECT_EQ(file_bytes(kPersist + "tevo1t.hsh"), sha256(fw.bytes));
  for (const char* n : kPacked) EXPECT_FALSE(exists(kPersist + n + ".hsh")) << n;
}

// The default sample carries no UEFI apps. Finding none is a success, logged at debug level, in
// contrast to a missing platform app, which fails its phase.
TEST_F(Inventory, NothingAfterTheFourthAppEndsTheUefiSearchQuietly) {
  put_firmware(build_sample_firmware().bytes);
  ASSERT_EQ(firmware_and_packed_apps(), 0);
  EXPECT_EQ(vekar::calc_and_store_3rd_party_uefi_apps_info(inv_, keym_), 0);
  // The firmware and the four platform apps make five; the empty search adds none.
  EXPECT_EQ(shared_->num_seg, 5u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[calc_and_store_3rd_party_uefi_apps_info] Didn't find any 3rd party UEFI apps"));
}

// The search for 3rd-party UEFI apps starts a fixed 0x1000 bytes after the
// fourth app's start, not after its end: an image embedded in a longer fourth
// app past its first 4 KiB is found, as "uefi0".
TEST_F(Inventory, ThirdPartySearchStartsFourKibAfterTheFourthAppsStart) {
  FirmwareFileSpec layout;
  layout.firmware = wrap_double_signed(build_app_image({.label = "fw"}), "fw/outer");
  for (int i = 0; i < 3; ++i) layout.platform_apps[i] = build_app_image({.label = kPacked[i]});
  Bytes keym = build_app_image({.label = "keym1t", .code_size = 0x4000});
  const Bytes embedded = build_app_image({.label = "embedded", .code_size = 0x400});
  const size_t at = 0x1800;  // inside keym's code, 4-byte aligned
  ASSERT_LT(at + embedded.size(), keym.size());
  std::copy(embedded.begin(), embedded.end(), keym.begin() + at);
  layout.platform_apps[3] = keym;
  BuiltFirmware fw = build_firmware_file_with_layout(layout);
  put_firmware(fw.bytes);

  ASSERT_EQ(firmware_and_packed_apps(), 0) << dump_logs();
  EXPECT_EQ(keym_.offset, fw.platform_app_offsets[3]);
  EXPECT_EQ(keym_.length, keym.size());
  ASSERT_EQ(vekar::calc_and_store_3rd_party_uefi_apps_info(inv_, keym_), 0) << dump_logs();
  ASSERT_EQ(shared_->num_seg, 6u);
  EXPECT_STREQ(vekar::g_image_names[5], "uefi0");
  EXPECT_EQ(segment(5), hash_segment_of(embedded));
  char text[128];
  snprintf(text, sizeof(text),
           "[iar_activate_ex] UEFI 3rd party apps start search offset [0x%08X] of size [0x0014E000]",
           static_cast<unsigned>(fw.platform_app_offsets[3] + 0x1000));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, text)) << dump_logs();
}

TEST_F(Inventory, FewerThanFourPackedAppsFailWithDidntFindElf) {
  BuiltFirmware fw = build_sample_firmware();
  // The cut falls exactly on the start of the fourth app, so the first three remain whole and only
  // the last search comes up empty.
  fw.bytes.resize(fw.platform_app_offsets[3]);
  put_firmware(fw.bytes);
  EXPECT_EQ(firmware_and_packed_apps(), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[calc_and_store_gex_uefi_apps_info] didn't find .ELF"));
  // Segments recorded before the failure stay in the buffer: the firmware and three apps. Nothing
  // is rolled back, so a caller must go by the return value and not by the count.
  EXPECT_EQ(shared_->num_seg, 4u);
}

// A damaged firmware file: the walk reads nothing past the bytes read from
// the file and always moves forward.
TEST_F(Inventory, PackedImageShorterThanAHeaderOrPastTheDataFailsThePhase) {
  FirmwareOptions o;
  o.uefi_apps = 2;
  const BuiltFirmware sample = build_sample_firmware(o);
  auto put_le32 = [](Bytes& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); };
  // Finds the last program header of a 32-bit ELF image: e_phoff is at byte 28, e_phnum at byte
  // 44, and an entry takes 32 bytes. With e_phoff 52 and three entries the result is image + 52 +
  // 64 = image + 116. The image needs at least one entry, or the subtraction wraps.
  auto last_phdr = [](const Bytes& b, size_t image) {
    uint32_t phoff;
    uint16_t phnum;
    memcpy(&phoff, b.data() + image + 28, 4);
    memcpy(&phnum, b.data() + image + 44, 2);
    return image + phoff + (phnum - 1u) * 32u;
  };
  struct Case {
    const char* what;
    size_t image;        // offset of the damaged image
    // Platform apps are walked before third-party ones, so this also decides how many phases must
    // succeed before the damage is met.
    bool third_party;    // which phase finds it
    uint32_t end;        // last segment's offset + size, as its header says (0: truncate instead)
    const char* name;
  };
  const Case cases[] = {
      {"uefi app ending inside its header", sample.uefi_app_offsets[0], true, 40, "uefi0"},
      {"uefi app ending at its start", sample.uefi_app_offsets[0], true, 0, "uefi0"},
      {"uefi app past the data", sample.uefi_app_offsets[1], true, 0xFFFFFF, "uefi1"},
      {"platform app past the data", sample.platform_app_offsets[3], false, 0x1000000, "keym1t"},
      {"platform app ending inside its header", sample.platform_app_offsets[1], false, 8, "asym1t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty shared buffer and name table, since the segments of the previous
    // case would otherwise still be counted.
    TearDown();
    SetUp();
    // Two cases expect the very same message about uefi0, so a line left over from the first would
    // let the second pass.
    vekar_platform::log_clear();
    // Each case damages its own copy, so the faults don't add up.
    Bytes bytes = sample.bytes;
    const size_t ph = last_phdr(bytes, c.image);
    // With the offset at zero, the size alone sets the segment's end. A size of 40 puts it at byte
    // 40 of the image, inside the 52-byte ELF32 header.
    put_le32(bytes, ph + 4, 0);      // p_offset
    put_le32(bytes, ph + 16, c.end);  // p_filesz
    put_firmware(bytes);
    int ret = vekar::calc_and_store_fw_info(inv_);
    // The damage sits in a packed image, so the firmware phase must still pass. A failure here
    // would mean that the wrong image was hit.
    ASSERT_EQ(ret, 0);
    ret = vekar::calc_and_store_gex_uefi_apps_info(inv_, &keym_);
    if (c.third_party) {
      ASSERT_EQ(ret, 0);
      ret = vekar::calc_and_store_3rd_party_uefi_apps_info(inv_, keym_);
    }
    EXPECT_EQ(ret, -EINVAL);
    const std::string routine =
        c.third_party ? "calc_and_store_3rd_party_uefi_apps_info" : "calc_and_store_gex_uefi_apps_info";
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[" + routine + "] error finding elf size for app " + c.name))
        << dump_logs();
  }
}

// Checks both ends of the size range. A file too small for an inner ELF is reported but still
// accepted, while one that exceeds the work buffer is refused.
TEST_F(Inventory, FirmwareSizeLimits) {
  FirmwareOptions small;
  small.fw_image_size = 0x10000;
  Bytes bytes = build_sample_firmware(small).bytes;
  // Guards the premise of the test: if the sample builder ever produced a larger file, the lower
  // limit would no longer be exercised.
  ASSERT_LT(bytes.size(), 0x40000u);
  put_firmware(bytes);
  EXPECT_EQ(vekar::calc_and_store_fw_info(inv_), 0);
  char text[128];
  snprintf(text, sizeof(text),
           "[calc_and_store_fw_info] file [/vendor/firmware_mnt/image/tevo1t.b01] size [%d] too small for inner ELF.\n",
           static_cast<int>(bytes.size()));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, text));

  // Starts again with an empty buffer, so that the final num_seg check speaks only for the
  // oversized file.
  TearDown();
  SetUp();
  BuiltFirmware big = build_sample_firmware();
  // One byte more than the work buffer holds is the smallest size that must fail. The -22 in the
  // log is -EINVAL.
  big.bytes.resize(IAR_WORK_BUF_SIZE + 1, 0);
  put_firmware(big.bytes);
  EXPECT_EQ(vekar::calc_and_store_fw_info(inv_), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[calc_and_store_fw_info] reading file to buf failed [-22].\n"));
  EXPECT_EQ(shared_->num_seg, 0u);
}

// No test step writes the firmware file here. The separate error code lets a caller tell an absent
// file from one that can't be read or parsed, which gives -EINVAL.
TEST_F(Inventory, MissingFirmwareFileIsNoDevice) {
  EXPECT_EQ(vekar::calc_and_store_fw_info(inv_), -ENODEV);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[calc_and_store_fw_info] can't get fw file [/vendor/firmware_mnt/image/tevo1t.b01] size.\n"));
}

TEST_F(Inventory, NonUefiAppAndCallersAppsGetSegmentHashAndCopy) {
  install_images(sample_image_set());
  vekar::g_soc_ver = '1';
  vekar::g_fw_type = 't';
  ASSERT_EQ(vekar::calc_and_store_gex_non_uefi_apps_info(inv_), 0) << dump_logs();
  const Bytes macch = file_bytes(kImages + "macch1t.sig");
  EXPECT_EQ(segment(0), hash_segment_of(macch));

  const std::string p1 = kImages + "sampleapp1.sig", p2 = kImages + "sampleapp2.sig";
  const char* paths[] = {p1.c_str(), p2.c_str()};
  const char* names[] = {"sampleapp1", "sampleapp2"};
  ASSERT_EQ(vekar::calc_and_store_3rd_party_apps_info(inv_, paths, names, 2), 0);
  EXPECT_TRUE(dir_names(kPersist).empty());
  ASSERT_EQ(vekar::store_inventory_records(inv_), 0) << dump_logs();
  EXPECT_EQ(file_bytes(kPersist + "macch1t.hsh"), sha256(macch));
  EXPECT_EQ(file_bytes(kPersist + "macch1t.sig"), macch);
  const std::vector<std::string> expected = {"macch1t", "sampleapp1", "sampleapp2"};
  EXPECT_EQ(this->names(), expected);
  for (int i = 0; i < 2; ++i) {
    const Bytes image = file_bytes(paths[i]);
    EXPECT_EQ(segment(static_cast<uint32_t>(i + 1)), hash_segment_of(image)) << names[i];
    EXPECT_EQ(file_bytes(kPersist + names[i] + ".hsh"), sha256(image)) << names[i];
    EXPECT_FALSE(exists(kPersist + names[i] + ".sig")) << names[i];
  }
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[calc_and_store_3rd_party_apps_info] num of 3rd party apps: 2"));
}

TEST_F(Inventory, NullSecondAppNameFailsAfterTheFirstAppIsFound) {
  install_images(sample_image_set());
  const std::string p1 = kImages + "sampleapp1.sig", p2 = kImages + "sampleapp2.sig";
  const char* paths[] = {p1.c_str(), p2.c_str()};
  const char* names[] = {"sampleapp1", nullptr};
  EXPECT_EQ(vekar::calc_and_store_3rd_party_apps_info(inv_, paths, names, 2), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[calc_and_store_3rd_party_apps_info] Null app info"));
  EXPECT_EQ(shared_->num_seg, 1u);
  ASSERT_EQ(inv_.record_count, 1u);
  EXPECT_EQ(Bytes(inv_.records[0].hash, inv_.records[0].hash + 32), sha256(file_bytes(p1)));
  EXPECT_TRUE(dir_names(kPersist).empty());
}

// No images are installed, so the size query is the step that fails, before anything is appended
// to the shared buffer.
TEST_F(Inventory, MissingNonUefiAppFailsThePhase) {
  vekar::g_soc_ver = '1';
  vekar::g_fw_type = 't';
  EXPECT_EQ(vekar::calc_and_store_gex_non_uefi_apps_info(inv_), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[calc_and_store_gex_non_uefi_apps_info] failed getting app size"));
  EXPECT_EQ(shared_->num_seg, 0u);
}

}  // namespace
