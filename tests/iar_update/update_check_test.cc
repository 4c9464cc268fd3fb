// The firmware-update question and the image update check against an
// activated device: which images count as updated, what the check leaves in
// the database and the shared buffer, the cap, the refusals of the store
// that must change nothing, and the faults of the update buffer's handling.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "iar/hash_helpers.h"
#include "iar_db/images_update.h"
#include "fsync_log.h"
#include "update_fixture.h"
#include "vekar_platform/dma_buf.h"
#include "vekar/vekar_driver.h"

namespace {

using namespace update_test;
using vekar_test::HasLog;

std::vector<std::string> buffer_names() {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vekar::g_num_of_image; ++i) out.push_back(vekar::g_image_names[i]);
  return out;
}

// A pending hash segment as the pre-load hook records it.
void put_hsg(const std::string& name, size_t size = 200) {
  put_file(kPersist + name + ".hsg", vekar_test::filler(size, name));
}

using FwUpdated = Activated;

TEST_F(FwUpdated, AnswersFromTheInstalledFile) {
  bool updated = true;
  EXPECT_EQ(iar_check_if_fw_update(&updated), 0) << vekar_test::dump_logs();
  EXPECT_FALSE(updated);

  const Bytes fw = new_firmware(0).bytes;
  put_file(kFwFile, fw);
  EXPECT_EQ(iar_check_if_fw_update(&updated), 0);
  EXPECT_TRUE(updated);
  // The worker hands out the new hash and the file.
  Bytes hash(32), work(IAR_WORK_BUF_SIZE);
  char name[32] = {}, path[256] = {};
  EXPECT_EQ(iar_check_if_fw_update_imp(hash.data(), name, sizeof(name), path, sizeof(path), work.data(), &updated),
            0);
  EXPECT_EQ(hash, sha256(fw));
  EXPECT_STREQ(name, "tevo1t");
  EXPECT_EQ(std::string(path), kFwFile);
  EXPECT_TRUE(std::equal(fw.begin(), fw.end(), work.begin()));

  ASSERT_EQ(unlink(kFwFile.c_str()), 0);
  updated = true;
  EXPECT_EQ(iar_check_if_fw_update(&updated), -EINVAL);
  EXPECT_FALSE(updated);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_check_if_fw_update_imp] Illegal FW file size: [0]"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_check_if_fw_update] checking if fw was updated failed: [-22]"));
}

TEST_F(FwUpdated, RefusesWhatItCannotUse) {
  bool updated = true;
  // No stored hash: counts as updated.
  char hsh[256] = {};
  ASSERT_EQ(iar_db_get_hash_full_name("tevo1t", hsh, sizeof(hsh)), 0);
  ASSERT_EQ(unlink(hsh), 0);
  EXPECT_EQ(iar_check_if_fw_update(&updated), 0);
  EXPECT_TRUE(updated);
  // Larger than the work buffer.
  put_file(kFwFile, Bytes(IAR_WORK_BUF_SIZE + 4, 1));
  EXPECT_EQ(iar_check_if_fw_update(&updated), -EINVAL);
  EXPECT_FALSE(updated);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_check_if_fw_update_imp] Illegal fw_size: -22"));
  // Null areas.
  Bytes work(16);
  char name[8], path[8];
  EXPECT_EQ(iar_check_if_fw_update_imp(nullptr, name, 8, path, 8, work.data(), &updated), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_check_if_fw_update_imp] fail- NULL ptr"));
  EXPECT_EQ(iar_check_if_fw_update(nullptr), -EINVAL);
}

using UpdateCheck = Activated;

TEST_F(UpdateCheck, NotActivatedAllocatesNothing) {
  ASSERT_EQ(iar_db_set_iar_state(IAR_STATE_EOL), 0);
  put_file(kFwFile, new_firmware(2).bytes);
  EXPECT_EQ(iar_check_kiv_images_update(), 0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_INFO, kTag, "[iar_check_kiv_images_update] IAR is NOT Activated.\n"));
  EXPECT_EQ(g_update_shared_buf, nullptr);
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(UpdateCheck, NothingUpdatedLeavesAnEmptyAnnouncedBuffer) {
  const auto before = database_snapshot();
  EXPECT_EQ(iar_check_kiv_images_update(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(database_snapshot(), before);
  ASSERT_NE(g_update_shared_buf, nullptr);
  EXPECT_EQ(update_buf()->num_seg, 0u);
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE).size(), 1u);  // SET_BUF, with the buffer
  EXPECT_TRUE(emu::dma_sync_balanced());
}

TEST_F(UpdateCheck, OnlyMacchCounts) {
  const Bytes macch = new_macch();
  put_file(kMacchFile, macch);
  EXPECT_EQ(iar_check_kiv_images_update(), 1) << vekar_test::dump_logs();
  EXPECT_EQ(buffer_names(), std::vector<std::string>{"macch1t"});
  EXPECT_EQ(file_bytes(kPersist + "macch1t.hsh.new"), sha256(macch));
  EXPECT_EQ(file_bytes(kPersist + "macch1t.sig.new"), macch);
  EXPECT_FALSE(exists(kPersist + "tevo1t.hsh.new"));
}

TEST_F(UpdateCheck, NewFirmwareWithTwoUefiApps) {
  const vekar_test::BuiltFirmware fw = new_firmware(2);
  put_file(kFwFile, fw.bytes);
  EXPECT_EQ(iar_check_kiv_images_update(), 7) << vekar_test::dump_logs();
  EXPECT_EQ(buffer_names(),
            (std::vector<std::string>{"tevo1t", "nvm1t", "asym1t", "crypt1t", "keym1t", "uefi0", "uefi1"}));
  EXPECT_EQ(update_buf()->num_seg, 7u);
  EXPECT_EQ(file_bytes(kPersist + "tevo1t.hsh.new"), sha256(fw.bytes));
  EXPECT_EQ(file_bytes(kPersist + "tevo1t.b01.new"), fw.bytes);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[iar_check_kiv_images_update] total num of updated images: 7. from which 0 are third party "
                     "images"));
  EXPECT_TRUE(emu::dma_sync_balanced());
}

// The pending hashes and copies of a check are made durable together: one
// flush of their file system, then their directory once, not a flush of
// each file and of its directory.
TEST_F(UpdateCheck, FlushesThePendingRecordsTogether) {
  put_file(kFwFile, new_firmware(1).bytes);
  put_file(kMacchFile, new_macch());
  vekar_test::FsyncLog log;
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(iar_check_kiv_images_update(), 7) << vekar_test::dump_logs();
  const std::string persist = kPersist.substr(0, kPersist.size() - 1);
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"syncfs " + persist, "dir " + persist}));
  for (const char* name : {"tevo1t.hsh.new", "tevo1t.b01.new", "macch1t.hsh.new", "macch1t.sig.new"}) {
    EXPECT_TRUE(exists(kPersist + name)) << name;
  }
}

// The segment found at each packed image is that image's own.
TEST_F(UpdateCheck, SegmentsAreThoseOfThePackedImages) {
  const vekar_test::BuiltFirmware fw = new_firmware(1);
  put_file(kFwFile, fw.bytes);
  ASSERT_EQ(iar_check_kiv_images_update(), 6) << vekar_test::dump_logs();
  std::vector<size_t> starts(std::begin(fw.platform_app_offsets), std::end(fw.platform_app_offsets));
  starts.push_back(fw.uefi_app_offsets[0]);
  size_t at = update_buf()->seg_size[0];
  for (size_t i = 0; i < starts.size(); ++i) {
    Bytes seg(IAR_SEG_BUF_SIZE);
    const Bytes rest(fw.bytes.begin() + static_cast<long>(starts[i]), fw.bytes.end());
    const int n = get_segment_from_elf_ex(rest.data(), rest.size(), seg.data(), seg.size(), 0, HASH_SEG_FLAGS);
    ASSERT_GT(n, 0);
    ASSERT_EQ(update_buf()->seg_size[i + 1], static_cast<uint32_t>(n)) << i;
    EXPECT_EQ(memcmp(update_buf()->data + at, seg.data(), static_cast<size_t>(n)), 0) << i;
    at += static_cast<size_t>(n);
  }
}

TEST_F(UpdateCheck, CapOfElevenImages) {
  put_file(kFwFile, new_firmware(2).bytes);
  put_file(kMacchFile, new_macch());
  for (const char* n : {"tp_a", "tp_b", "tp_c", "tp_d"}) put_hsg(n);
  EXPECT_EQ(iar_check_kiv_images_update(), 11) << vekar_test::dump_logs();
  EXPECT_EQ(update_buf()->num_seg, 11u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[check_3rd_party_apps_update] num_of_updated_images (11) >= MAX_UPDATED_APPS (11). exiting"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[iar_check_kiv_images_update] failed to handle 3rd party apps. ret [-34]. Continue anyway"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[iar_check_kiv_images_update] total num of updated images: 11. from which 4 are third party "
                     "images"));
}

TEST_F(UpdateCheck, FirmwareWithoutPackedAppsFails) {
  put_file(kFwFile, vekar_test::build_app_image({.label = "fw-only", .code_size = 0x90000}));
  EXPECT_EQ(iar_check_kiv_images_update(), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[iar_check_kiv_images_update] didn't find .ELF for [nvm1t]"));
  EXPECT_TRUE(emu::dma_sync_balanced());
}

// A packed image that runs past the end of the bytes read is refused; the
// check does not take the zeros after the file for the image's rest.
TEST_F(UpdateCheck, PackedImageCutShortIsRefused) {
  struct Case {
    int uefi_apps;
    const char* message;
  };
  for (const Case& c : {Case{0, "[iar_check_kiv_images_update] error get elf size for app [keym1t]"},
                        Case{2, "[iar_check_kiv_images_update] error finding elf size for app uefi1"}}) {
    Bytes fw = new_firmware(c.uefi_apps).bytes;
    fw.resize(fw.size() - 64);
    put_file(kFwFile, fw);
    EXPECT_EQ(iar_check_kiv_images_update(), -EINVAL) << c.message;
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, c.message)) << vekar_test::dump_logs();
  }
}

// The firmware file is read into the work buffer up to the buffer's size: a
// file that grew beyond it fails the comparison with its size instead of
// overrunning the buffer.
TEST(UpdateFirmwareRead, BoundedByTheWorkBuffer) {
  const std::string path = "/vendor/firmware_mnt/image/big.b01";
  ASSERT_TRUE(vekar_test::write_file(path, Bytes(IAR_WORK_BUF_SIZE + 0x1000, 0x11)));
  std::vector<uint8_t> work(IAR_WORK_BUF_SIZE + 0x1000, 0);
  uint64_t size = 0;
  size_t used = 1;
  EXPECT_EQ(vekar::read_update_fw_file(path.c_str(), work.data(), &size, &used), -EFAULT);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(work[IAR_WORK_BUF_SIZE], 0) << "read beyond the work buffer";
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[iar_check_kiv_images_update] fail to read [" + path + "], ret [-22] expected [" +
                         std::to_string(IAR_WORK_BUF_SIZE + 0x1000) + "]"));
}

// A pending segment the buffer refuses (its name is too long for the buffer's
// table) is not counted: the count stays the buffer's own, which its reader
// accepts.
TEST_F(UpdateCheck, RefusedThirdPartySegmentIsNotCounted) {
  put_hsg(std::string(40, 'n'));
  put_file(kMacchFile, new_macch());
  EXPECT_EQ(iar_check_kiv_images_update(), 1) << vekar_test::dump_logs();
  EXPECT_EQ(update_buf()->num_seg, 1u);
  EXPECT_EQ(vekar::g_num_of_image, 1u);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[iar_check_kiv_images_update] failed to handle 3rd party apps. ret [-22]. Continue anyway"));
  ASSERT_EQ(calc_cmac(), kSuccess);
  EXPECT_EQ(vekar::iar_read_cmac_from_shared_buf(update_buf()), 0);
}

// Runs the check with the address space limited so that the work buffer
// cannot be allocated.
int check_without_memory() {
  struct rlimit old;
  EXPECT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  FILE* f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  EXPECT_NE(f, nullptr);
  if (f == nullptr || fscanf(f, "%lu", &pages) != 1) pages = 0;
  if (f != nullptr) fclose(f);
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 0x80000;
  struct rlimit low = {limit, old.rlim_max};
  EXPECT_EQ(setrlimit(RLIMIT_AS, &low), 0);
  const int ret = iar_check_kiv_images_update();
  EXPECT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  return ret;
}

// The previous buffer is released once: after an allocation failure the next
// check finds no stale buffer to release again.
TEST_F(UpdateCheck, ReleasedBufferIsForgotten) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators need the address space";
#endif
  // Large blocks always mapped and unmapped again, so that the limit bites.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  ASSERT_EQ(iar_check_kiv_images_update(), 0);
  ASSERT_NE(g_update_shared_buf, nullptr);
  EXPECT_EQ(check_without_memory(), -ENOMEM);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_check_kiv_images_update] malloc() buf failed"));
  EXPECT_EQ(g_update_shared_buf, nullptr);
  EXPECT_EQ(g_update_buf_fd, -1);
  EXPECT_EQ(iar_check_kiv_images_update(), 0);
  EXPECT_NE(g_update_shared_buf, nullptr);
  EXPECT_TRUE(emu::dma_sync_balanced());

  // The same after the shared buffer's own allocation failed.
  vekar_platform::fail_platform_call(vekar_platform::Fn::HeapAlloc);
  EXPECT_EQ(iar_check_kiv_images_update(), -ENOMEM);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_check_kiv_images_update] ion malloc failure.\n"));
  EXPECT_EQ(g_update_shared_buf, nullptr);
  EXPECT_EQ(g_update_buf_fd, -1);
}

// A store before any check, or with a refused calculation, changes nothing
// and resets nothing.
TEST(UpdateStore, BeforeAnyCheckChangesNothing) {
  const uint64_t boots = emu::boot_count();
  EXPECT_EQ(iar_store_new_images_cmac(kSuccess), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_store_new_images_cmac] ion_buf is NULL"));
  EXPECT_EQ(emu::boot_count(), boots);
  EXPECT_TRUE(emu::command_log(VEKAR_IOCTL_SEND_MESSAGE).empty());
}

TEST_F(UpdateCheck, StoreWithARefusalChangesNothing) {
  put_file(kFwFile, new_firmware(2).bytes);
  ASSERT_EQ(iar_check_kiv_images_update(), 7);
  const auto before = database_snapshot();
  const uint64_t boots = emu::boot_count();
  emu::clear_command_log();
  EXPECT_EQ(iar_store_new_images_cmac(0x1234), 0x1234);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[iar_store_new_images_cmac] KIV calc cmac failed, result error code from KIV [0x1234]"));
  EXPECT_EQ(database_snapshot(), before);
  EXPECT_EQ(emu::boot_count(), boots);
  EXPECT_TRUE(emu::command_log().empty());
}

}  // namespace
