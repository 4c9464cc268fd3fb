// The boot check after a recovery (every stored CMAC a placeholder, so every
// one is replaced, the records moved and the table handed to the utility
// device), with each of its driver commands and database file operations
// failed in turn: every run leaves whole records; a run that reports success
// leaves the SP's CMACs stored and handed over; after a failed one the next
// boot check stores them (and a failed hand-over is made again by the caller).
#include <gtest/gtest.h>

#include <string>

#include "boot_fixture.h"
#include "db_invariants.h"
#include "fault_sweep.h"

namespace {

using namespace boot_test;

Bytes bytes(const emu::Cmac& c) { return Bytes(c.begin(), c.end()); }

void expect_the_sps_cmacs() {
  const emu::CalculatedCmacs sp = emu::calculated_cmacs();
  EXPECT_EQ(stored_cmac(kFw), bytes(sp.firmware));
  const std::vector<std::string> names = {"nvm1t", "asym1t", "crypt1t", "keym1t", "uefi0", "uefi1", "uefi2"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(stored_cmac(names[i]), bytes(sp.apps[i])) << names[i];
  EXPECT_TRUE(emu::fw_cmac_table_matches_sp()) << "the utility device holds another table";
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
}

TEST(BootCheckSweep, EveryFailureLeavesTheNextBootCheckToFinish) {
  vekar_test::SweptFlow flow;
  flow.setup = [] {
    install_sample_images();
    vekar_test::FirmwareOptions fw;
    fw.uefi_apps = 3;
    put_file(kImages + "tevo1t.b01", vekar_test::build_sample_firmware(fw).bytes);
    ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);
    emu::restart_sp();
    ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
    ASSERT_EQ(iar_perform_recovery(), 0);
  };
  flow.run = [] { return iar_check_kiv_pbl_ce(); };
  flow.check = [](int result) {
    EXPECT_EQ(vekar_test::database_faults(false), std::vector<std::string>{});
    if (result != 0) {
      EXPECT_EQ(iar_check_kiv_pbl_ce(), 0) << "the next boot check does not finish the failed one";
      // A failed hand-over of the table is not repeated by a boot check that
      // finds the records equal to the SP's: its caller hands it over again.
      if (!emu::fw_cmac_table_matches_sp()) {
        EXPECT_EQ(iar_load_kiv_firmware_cmac(), 0);
      }
    }
    expect_the_sps_cmacs();
    EXPECT_EQ(vekar_test::database_faults(true), std::vector<std::string>{});
  };
  vekar_test::fault_sweep(flow);
}

}  // namespace
