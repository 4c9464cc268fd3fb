// This side's database lost while the SP stays activated: recovery, then the
// boot check against what the SP itself published.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "boot_fixture.h"

namespace {

using namespace boot_test;

Bytes bytes(const emu::Cmac& c) { return Bytes(c.begin(), c.end()); }

class LostDatabase : public ::testing::Test {
 protected:
  // The SP's images, an activated SP, and a database of which only the
  // persist directory survived.
  void arrange(int uefi_apps) {
    install_sample_images();
    vekar_test::FirmwareOptions fw;
    fw.uefi_apps = uefi_apps;
    put_file(kImages + "tevo1t.b01", vekar_test::build_sample_firmware(fw).bytes);
    ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);
    emu::restart_sp();
    ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
    make_db_dirs();
    put_state(IAR_STATE_ACTIVATED);
    std::filesystem::remove_all(kKivNvm);
    sp_.attach();
    emu::clear_command_log();
  }
  StatusService sp_{0x00030000};
};

TEST_F(LostDatabase, RecoveryAndTheBootCheckRestoreTheSpsCmacs) {
  arrange(3);
  ASSERT_EQ(iar_is_iar_state_activated(), 0);
  ASSERT_EQ(iar_is_recovery_needed(), 1);
  ASSERT_EQ(iar_perform_recovery(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  EXPECT_EQ(stored_cmac("tevo1t"), placeholder(16));
  EXPECT_TRUE(iar_commands_sent().empty());

  ASSERT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  const emu::CalculatedCmacs sp = emu::calculated_cmacs();
  EXPECT_EQ(stored_cmac("tevo1t"), bytes(sp.firmware));
  const std::vector<std::string> names = {"nvm1t", "asym1t", "crypt1t", "keym1t", "uefi0", "uefi1", "uefi2"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(stored_cmac(names[i]), bytes(sp.apps[i])) << names[i];
  // The second location refreshed: no UEFI record waits in the persist one.
  for (const auto& name : names) EXPECT_FALSE(exists(kPersist + name + ".mac")) << name;
  EXPECT_EQ(fw_cmac_handovers(), 1u);
  EXPECT_TRUE(emu::fw_cmac_table_matches_sp());

  EXPECT_EQ(iar_is_recovery_needed(), 0);

  // The next boot finds nothing to do.
  emu::clear_command_log();
  EXPECT_EQ(iar_check_kiv_pbl_ce(), 0);
  EXPECT_EQ(fw_cmac_handovers(), 0u);
}

TEST_F(LostDatabase, WithoutUefiAppsTheirPlaceholdersStayInTheTable) {
  // The SP publishes uefi0 as absent, so the boot check never looks at the
  // UEFI entries; the placeholders that recovery wrote for them are what the
  // table carries.
  arrange(0);
  ASSERT_EQ(iar_perform_recovery(), 0);
  ASSERT_EQ(iar_check_kiv_pbl_ce(), 0);
  const emu::CalculatedCmacs sp = emu::calculated_cmacs();
  const Bytes expected = concat({bytes(sp.firmware), bytes(sp.apps[0]), bytes(sp.apps[1]), bytes(sp.apps[2]),
                                 bytes(sp.apps[3]), placeholder(16), placeholder(16), placeholder(16)});
  EXPECT_EQ(emu::firmware_cmac_table(), expected);
  EXPECT_FALSE(emu::fw_cmac_table_matches_sp());
}

// Against the emulated SP's own IAR service: activation, then boots.
class ActivatedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    install_sample_images();
    emu::restart_sp();
    ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
    make_db_dirs();
    ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
    emu::clear_command_log();
  }
  std::map<std::string, Bytes> all_records() {
    std::map<std::string, Bytes> out;
    for (const std::string& dir : {kPersist, kKivNvm}) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) out[e.path()] = file_bytes(e.path());
    }
    return out;
  }
};

TEST_F(ActivatedDevice, BootCheckRightAfterActivationChangesNothing) {
  const auto before = all_records();
  ASSERT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(all_records(), before);
  EXPECT_EQ(fw_cmac_handovers(), 0u);
  EXPECT_EQ(iar_commands_sent(), std::vector<uint32_t>{kGetStatus});
  EXPECT_EQ(iar_is_recovery_needed(), 0);
}

TEST_F(ActivatedDevice, SpAtEndOfLife) {
  ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_EOL), 0);
  uint32_t word = 0;
  ASSERT_EQ(iar_get_status(&word), 0);
  EXPECT_EQ((word >> 16) & 0xFF, static_cast<uint32_t>(IAR_STATE_EOL));
  EXPECT_EQ(iar_check_kiv_pbl_ce(), -EINVAL);
  EXPECT_EQ(file_state(), IAR_STATE_EOL);
  EXPECT_EQ(iar_is_iar_state_activated(), 0);
  EXPECT_EQ(iar_load_kiv_firmware_cmac(), -EINVAL);
  EXPECT_EQ(fw_cmac_handovers(), 0u);
}

TEST_F(ActivatedDevice, LostKivNvmDirectoryIsRecovered) {
  const emu::CalculatedCmacs sp = emu::calculated_cmacs();
  std::filesystem::remove_all(kKivNvm);
  ASSERT_EQ(iar_is_recovery_needed(), 1);
  ASSERT_EQ(iar_perform_recovery(), 0);
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  emu::clear_command_log();
  ASSERT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(stored_cmac("tevo1t"), bytes(sp.firmware));
  for (size_t i = 0; i < kPackedApps.size(); ++i) EXPECT_EQ(stored_cmac(kPackedApps[i]), bytes(sp.apps[i]));
  ASSERT_EQ(fw_cmac_handovers(), 1u);
  // The sample firmware packs no 3rd-party UEFI app: entries 5 to 7 carry the
  // placeholders that recovery wrote.
  const Bytes table = emu::firmware_cmac_table().value_or(Bytes(128, 0));
  const Bytes head(table.begin(), table.begin() + 80);
  EXPECT_EQ(head, concat({bytes(sp.firmware), bytes(sp.apps[0]), bytes(sp.apps[1]), bytes(sp.apps[2]),
                          bytes(sp.apps[3])}));

  // macch still carries recovery's placeholder CMAC: its first load is the
  // SP's IAR error, which records the SP's CMAC; the next load succeeds.
  const std::string macch = kImages + "macch1t.sig";
  const std::optional<emu::Cmac> sp_macch = emu::image_cmac_of_file(macch);
  ASSERT_TRUE(sp_macch.has_value());
  EXPECT_EQ(vekar_load_app("macch1t", macch.c_str()), -15);
  EXPECT_EQ(stored_cmac("macch1t"), bytes(*sp_macch));
  EXPECT_EQ(vekar_load_app("macch1t", macch.c_str()), 0) << vekar_test::dump_logs();
  EXPECT_TRUE(vekar_is_app_loaded("macch1t"));
}

}  // namespace
