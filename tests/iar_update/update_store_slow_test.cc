// The whole update path against the emulated SP: the check, the CMAC
// calculation, the store with its 3 s wait and the SP's restart; then the
// records equal what the restarted SP calculates, the boot check finds
// nothing to do, and the updated apps load.
#include <gtest/gtest.h>

#include "update_fixture.h"
#include "vekar/vekar_driver.h"

namespace {

using namespace update_test;
using vekar_test::HasLog;

class UpdatePath : public Activated {
 protected:
  // Check (expecting `count` images), CALC_CMAC, store; the SP is back up.
  void run_update(int count) {
    ASSERT_EQ(iar_check_kiv_images_update(), count) << vekar_test::dump_logs();
    ASSERT_EQ(calc_cmac(), kSuccess);
    boots_ = emu::boot_count();
    ASSERT_EQ(iar_store_new_images_cmac(kSuccess), 0) << vekar_test::dump_logs();
    ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  }
  uint64_t boots_ = 0;
};

TEST_F(UpdatePath, NewFirmwareWithTwoUefiApps) {
  const vekar_test::BuiltFirmware fw = new_firmware(2);
  put_file(kFwFile, fw.bytes);
  ASSERT_EQ(iar_check_kiv_images_update(), 7) << vekar_test::dump_logs();
  EXPECT_EQ(file_bytes(kPersist + "tevo1t.hsh.new"), sha256(fw.bytes));
  EXPECT_EQ(file_bytes(kPersist + "tevo1t.b01.new"), fw.bytes);
  ASSERT_EQ(calc_cmac(), kSuccess);
  emu::clear_command_log();
  const uint64_t boots = emu::boot_count();
  ASSERT_EQ(iar_store_new_images_cmac(kSuccess), 0) << vekar_test::dump_logs();
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  EXPECT_TRUE(HasLog(ANDROID_LOG_INFO, kTag, "[iar_store_new_images_cmac] +++++ TRIGGER SSR ++++"));

  EXPECT_EQ(stored_hash("tevo1t"), sha256(fw.bytes));
  const emu::CalculatedCmacs sp = emu::calculated_cmacs();
  EXPECT_EQ(stored_cmac("tevo1t"), bytes(sp.firmware));
  EXPECT_EQ(stored_cmac("tevo1t"), bytes(*emu::image_cmac(fw.bytes)));
  const std::vector<std::string> apps = {"nvm1t", "asym1t", "crypt1t", "keym1t", "uefi0", "uefi1"};
  for (size_t i = 0; i < apps.size(); ++i) EXPECT_EQ(stored_cmac(apps[i]), bytes(sp.apps[i])) << apps[i];
  EXPECT_TRUE(pending_files().empty());
  EXPECT_EQ(emu::boot_count(), boots + 1);
  EXPECT_EQ(emu::ssr_state(), std::optional<uint32_t>(0));
  EXPECT_EQ(emu::firmware_cmac_loads(), 1u);
  EXPECT_TRUE(emu::fw_cmac_table_matches_sp());

  // The next boot finds nothing to do.
  const auto before = database_snapshot();
  emu::clear_command_log();
  EXPECT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(database_snapshot(), before);
  EXPECT_TRUE(emu::command_log(VEKAR_UTILS_FW_CMAC).empty());
}

// A boot check that stores a CMAC (and so moves the UEFI records) while a
// firmware update is pending leaves the pending files where promotion finds
// them: the store that follows still promotes the new firmware's hash and copy.
TEST_F(UpdatePath, APendingFirmwareUpdateSurvivesABootCheckBeforeItsStore) {
  const vekar_test::BuiltFirmware fw = new_firmware(0);
  put_file(kFwFile, fw.bytes);
  ASSERT_EQ(iar_check_kiv_images_update(), 5) << vekar_test::dump_logs();
  emu::override_published_file(emu::PublishedFile::FwCmac, Bytes(16, 0x42));
  ASSERT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  EXPECT_TRUE(exists(kPersist + "tevo1t.hsh.new"));
  EXPECT_TRUE(exists(kPersist + "tevo1t.b01.new"));
  EXPECT_FALSE(exists(kKivNvm + "tevo1t.hsh.new"));
  ASSERT_EQ(calc_cmac(), kSuccess);
  ASSERT_EQ(iar_store_new_images_cmac(kSuccess), 0) << vekar_test::dump_logs();
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  EXPECT_EQ(stored_hash("tevo1t"), sha256(fw.bytes));
  EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.b01"), fw.bytes);
  EXPECT_EQ(stored_cmac("tevo1t"), bytes(*emu::image_cmac(fw.bytes)));
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(UpdatePath, OnlyMacchThenItLoads) {
  const Bytes macch = new_macch();
  put_file(kMacchFile, macch);
  run_update(1);
  EXPECT_EQ(stored_hash("macch1t"), sha256(macch));
  EXPECT_EQ(file_bytes(kPersist + "macch1t.sig"), macch);
  EXPECT_EQ(stored_cmac("macch1t"), bytes(*emu::image_cmac(macch)));
  EXPECT_EQ(emu::boot_count(), boots_ + 1);
  EXPECT_EQ(vekar_load_app("macch1t", kMacchFile.c_str()), 0) << vekar_test::dump_logs();
}

// A 3rd-party app the pre-load hook refused (its new hash and segment
// recorded) counts as a 3rd-party update and loads after the store.
TEST_F(UpdatePath, RefusedThirdPartyAppLoadsAfterTheStore) {
  const std::string app = kImages + "sampleapp1.sig";
  EXPECT_NE(vekar_load_app("sampleapp1", app.c_str()), 0);
  ASSERT_TRUE(exists(kPersist + "sampleapp1.hsg")) << vekar_test::dump_logs();
  ASSERT_TRUE(exists(kPersist + "sampleapp1.hsh.new"));
  run_update(1);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[iar_check_kiv_images_update] total num of updated images: 1. from which 1 are third party "
                     "images"));
  EXPECT_EQ(stored_hash("sampleapp1"), sha256(file_bytes(app)));
  EXPECT_TRUE(pending_files().empty());
  EXPECT_EQ(vekar_load_app("sampleapp1", app.c_str()), 0) << vekar_test::dump_logs();
}

}  // namespace
