// The update check of an activated device whose firmware (with two 3rd-party
// UEFI apps) and "macch" image were replaced, with each of its driver
// commands and database file operations failed in turn: every run leaves
// whole records; a run that reports the eight images leaves their pending
// records recomputable and their segments in the buffer, and after a failed
// run the next check does.
#include <gtest/gtest.h>

#include "db_invariants.h"
#include "fault_sweep.h"
#include "update_fixture.h"
#include "vekar/vekar_driver.h"

namespace {

using namespace update_test;

constexpr int kUpdated = 8;  // firmware, four packed apps, uefi0, uefi1, macch

const vekar_test::BuiltFirmware& updated_firmware() {
  static const vekar_test::BuiltFirmware* fw = new vekar_test::BuiltFirmware(new_firmware(2));
  return *fw;
}
const Bytes& updated_macch() {
  static const Bytes* macch = new Bytes(new_macch());
  return *macch;
}

// An activated device, then the updated images installed.
void activated_then_updated() {
  for (const std::string& d : {kPersist, kKivNvm}) ASSERT_TRUE(mkdir(d.c_str(), 0771) == 0 || errno == EEXIST);
  ASSERT_EQ(vekar_test::write_image_set(kImages, vekar_test::sample_image_set()), 0);
  // The SP's IAR service stays for the life of the step's process.
  static DeviceIarService* sp = new DeviceIarService;
  sp->attach();
  ASSERT_EQ(iar_activate(), 0);
  ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);
  put_file(kFwFile, updated_firmware().bytes);
  put_file(kMacchFile, updated_macch());
}

TEST(UpdateCheckSweep, EveryFailureLeavesTheNextCheckToFinish) {
  static const vekar_test::BuiltFirmware* fw = &updated_firmware();
  static const Bytes* macch = &updated_macch();
  vekar_test::SweptFlow flow;
  flow.setup = [] { activated_then_updated(); };
  flow.run = [] { return iar_check_kiv_images_update() == kUpdated ? 0 : -1; };
  flow.check = [](int result) {
    EXPECT_EQ(vekar_test::database_faults(false), std::vector<std::string>{});
    if (result != 0) {
      EXPECT_EQ(iar_check_kiv_images_update(), kUpdated) << "the next check does not finish the failed one";
    }
    ASSERT_NE(update_buf(), nullptr);
    EXPECT_EQ(update_buf()->num_seg, static_cast<uint32_t>(kUpdated));
    EXPECT_EQ(file_bytes(kPersist + "tevo1t.hsh.new"), sha256(fw->bytes));
    EXPECT_EQ(file_bytes(kPersist + "tevo1t.b01.new"), fw->bytes);
    EXPECT_EQ(file_bytes(kPersist + "macch1t.hsh.new"), sha256(*macch));
    EXPECT_EQ(file_bytes(kPersist + "macch1t.sig.new"), *macch);
    EXPECT_EQ(vekar_test::database_faults(true), std::vector<std::string>{});
  };
  vekar_test::fault_sweep(flow);
}

}  // namespace

// The store of the new CMACs after that check, with each of its database file
// operations and each command before its 3 s wait and the SP's reset failed in
// turn (a failure there ends the store before the wait): every run leaves
// whole records, and each hash beside the copy it was taken of; a failed store
// leaves the new firmware's hash pending or promoted with its copy, for a
// repeated call. The store goes on past a CMAC it cannot write, to the reset:
// the boot check after it stores the SP's CMAC. (Of the eight CMAC records
// only the firmware's and macch's are failed: the others take the same path,
// and each such step waits out the store's 3 s.)
TEST(UpdateStoreSweep, EveryFailureLeavesWholeRecordsAndTheNewHashes) {
  static const vekar_test::BuiltFirmware* fw = &updated_firmware();
  vekar_test::SweptFlow flow;
  flow.setup = [] {
    activated_then_updated();
    ASSERT_EQ(iar_check_kiv_images_update(), kUpdated);
    ASSERT_EQ(calc_cmac(), kSuccess);
  };
  flow.run = [] { return iar_store_new_images_cmac(kSuccess); };
  constexpr uint32_t kDmaBufSync = 0x40086200;  // DMA_BUF_IOCTL_SYNC
  flow.codes = {kDmaBufSync, VEKAR_UTILS_FW_CMAC, VEKAR_UTILS_SET_SSR_STATE};
  flow.file_filter = [](const std::string& path) {
    return path.find(".mac") == std::string::npos || path.find("tevo1t.mac") != std::string::npos ||
           path.find("macch1t.mac") != std::string::npos;
  };
  flow.check = [](int result) {
    const Bytes hash = sha256(fw->bytes);
    if (result == 0) {
      ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
      // No false success: a store that wrote every CMAC left them, and the
      // new hash, in their read locations before any boot check.
      if (vekar_test::count_logs_containing(") Failed. val: [") == 0) {
        EXPECT_EQ(stored_hash("tevo1t"), hash) << "a success without the new hash";
        EXPECT_EQ(stored_cmac("tevo1t"), bytes(*emu::image_cmac(fw->bytes))) << "a success without the new CMAC";
      }
      EXPECT_EQ(iar_check_kiv_pbl_ce(), 0) << "the boot check after the reset";
      EXPECT_EQ(vekar_test::database_faults(true), std::vector<std::string>{});
      EXPECT_EQ(stored_hash("tevo1t"), hash);
      EXPECT_EQ(stored_cmac("tevo1t"), bytes(*emu::image_cmac(fw->bytes)));
      EXPECT_TRUE(pending_files().empty());
      EXPECT_TRUE(emu::fw_cmac_table_matches_sp());
      return;
    }
    // Stopped before the reset: the persist directory, which every record
    // is written to first, holds the new hash pending or promoted beside its
    // copy; the move to the read location may be half done (a repeated
    // store moves them again).
    EXPECT_EQ(vekar_test::database_faults(false), std::vector<std::string>{});
    EXPECT_EQ(vekar_test::database_faults(true, {kPersist}), std::vector<std::string>{});
    const bool pending = file_bytes(kPersist + "tevo1t.hsh.new") == hash;
    const bool promoted = file_bytes(kPersist + "tevo1t.hsh") == hash || file_bytes(kKivNvm + "tevo1t.hsh") == hash;
    EXPECT_TRUE(pending || promoted) << "the new firmware's hash is lost";
  };
  vekar_test::fault_sweep(flow);
}
