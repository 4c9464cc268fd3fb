// The hand-over of the stored CMACs to the utility device: the table it is
// given, the records that may be missing and those that may not, and the
// device command's failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include "boot_fixture.h"

namespace {

using namespace boot_test;

class LoadFwCmac : public ::testing::Test {
 protected:
  void SetUp() override {
    make_db_dirs();
    put_state(IAR_STATE_ACTIVATED);
    put_file(kKivNvm + "tevo1t.mac", cmac(1));
    for (size_t i = 0; i < kPackedApps.size(); ++i) put_file(kKivNvm + kPackedApps[i] + ".mac", cmac(2 + i));
    emu::clear_command_log();
  }
  Bytes table_head() { return concat({cmac(1), cmac(2), cmac(3), cmac(4), cmac(5)}); }
};

TEST_F(LoadFwCmac, MissingUefiRecordsLeaveTheirEntriesZero) {
  ASSERT_EQ(iar_load_kiv_firmware_cmac(), 0) << vekar_test::dump_logs();
  ASSERT_EQ(fw_cmac_handovers(), 1u);
  EXPECT_EQ(emu::firmware_cmac_table(), concat({table_head(), Bytes(48, 0)}));
  // The command's record: the table's address and its length 128.
  const auto cmd = emu::command_log(kFwCmacCmd)[0];
  ASSERT_EQ(cmd.payload.size(), 16u);
  uint64_t length = 0;
  memcpy(&length, cmd.payload.data() + 8, 8);
  EXPECT_EQ(length, 128u);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_get_image_cmac] getting cmac for uefi0 failed ret [-2]");
  EXPECT_NO_LOG(kDbTag, "[iar_db_get_image_cmac] getting cmac for uefi1 failed ret [-2]");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[iar_load_kiv_firmware_cmac] firmware_name [tevo1t]");
  char line[128];
  const Bytes fw = cmac(1);
  uint32_t w[4];
  memcpy(w, fw.data(), 16);
  snprintf(line, sizeof(line), "[iar_load_kiv_firmware_cmac] saved fw cmac : 0x%08x,0x%08x,0x%08x,0x%08x\n", w[0],
           w[1], w[2], w[3]);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, line);
  // Entries 1 to 4 are logged from index 0; the zero entry 5 ends the list.
  EXPECT_EQ(vekar_test::count_logs_containing("saved app cmac [3]"), 1u);
  EXPECT_EQ(vekar_test::count_logs_containing("saved app cmac [4]"), 0u);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[do_ioctl] IOCTL ok");
}

TEST_F(LoadFwCmac, UefiRecordsUpToTheFirstMissingOne) {
  put_file(kKivNvm + "uefi0.mac", cmac(9));
  put_file(kKivNvm + "uefi2.mac", cmac(11));  // after the missing uefi1: not read
  ASSERT_EQ(iar_load_kiv_firmware_cmac(), 0);
  EXPECT_EQ(emu::firmware_cmac_table(), concat({table_head(), cmac(9), Bytes(32, 0)}));
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[iar_load_kiv_firmware_cmac] Found 3rd party app [uefi0] cmac from IAR DB. ret [16]");

  // A damaged uefi1 record ends them like a missing one.
  put_file(kKivNvm + "uefi1.mac", Bytes(4, 1));
  ASSERT_EQ(iar_load_kiv_firmware_cmac(), 0);
  EXPECT_EQ(emu::firmware_cmac_table(), concat({table_head(), cmac(9), Bytes(32, 0)}));
}

TEST_F(LoadFwCmac, RecordsThatMustBeThere) {
  struct Case {
    const char* what;
    std::string file;     // record removed or replaced
    std::optional<Bytes> content;  // nullopt: removed
    int result;
    std::string error;
  };
  const Case cases[] = {
      {"no firmware record", "tevo1t.mac", std::nullopt, -ENOENT,
       "[iar_load_kiv_firmware_cmac] failed to get cmac from IAR DB. ret [-2]"},
      // The database refuses a CMAC record of another size than 16 as damaged.
      {"short firmware record", "tevo1t.mac", Bytes(15, 1), -EFAULT,
       "[iar_load_kiv_firmware_cmac] failed to get cmac from IAR DB. ret [-14]"},
      {"no keym record", "keym1t.mac", std::nullopt, -ENOENT,
       "[iar_load_kiv_firmware_cmac] failed to get keym1t cmac from IAR DB. ret [-2]"},
      {"empty asym record", "asym1t.mac", Bytes{}, -EFAULT,
       "[iar_load_kiv_firmware_cmac] failed to get asym1t cmac from IAR DB. ret [-14]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    unlink((kKivNvm + "uefi0.mac").c_str());
    if (c.content) {
      put_file(kKivNvm + c.file, *c.content);
    } else {
      ASSERT_EQ(unlink((kKivNvm + c.file).c_str()), 0);
    }
    vekar_platform::log_clear();
    EXPECT_EQ(iar_load_kiv_firmware_cmac(), c.result);
    EXPECT_LOG(ANDROID_LOG_ERROR, kTag, c.error);
    EXPECT_EQ(fw_cmac_handovers(), 0u);
  }
}

TEST_F(LoadFwCmac, RefusedUnlessActivated) {
  for (int32_t state : {IAR_STATE_DISABLED, IAR_STATE_INITIALIZED, IAR_STATE_EOL}) {
    put_state(state);
    EXPECT_EQ(iar_load_kiv_firmware_cmac(), -EINVAL);
    EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[iar_load_kiv_firmware_cmac] invalid iar_state [" + std::to_string(state) + "]");
  }
  unlink(kStateFile.c_str());
  EXPECT_EQ(iar_load_kiv_firmware_cmac(), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[iar_load_kiv_firmware_cmac] Can't get iar_state");
  EXPECT_EQ(fw_cmac_handovers(), 0u);
}

TEST_F(LoadFwCmac, UnreadableFirmwareName) {
  emu::remove_firmware_name_file();
  EXPECT_EQ(iar_load_kiv_firmware_cmac(), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[iar_load_kiv_firmware_cmac] failed to get firmware name. ret [-2]");
}

TEST_F(LoadFwCmac, DeviceFailures) {
  // The driver refuses the command.
  emu::fail_next(kFwCmacCmd, 1, EIO);
  EXPECT_EQ(iar_load_kiv_firmware_cmac(), -EIO);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[do_ioctl] ioctl() file [/dev/tevo_utils] ret [-5] errno [5] [Input/output error]");
  EXPECT_FALSE(emu::firmware_cmac_table().has_value());

  // No device node: no wait for it, the stat's failure.
  ASSERT_EQ(emu::sandbox::set_node(emu::sandbox::Node::Utils, emu::sandbox::NodeKind::Missing), 0);
  vekar_platform::log_clear();
  EXPECT_EQ(iar_load_kiv_firmware_cmac(), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[do_ioctl] stat() file [/dev/tevo_utils] ret [-1] errno [2] [No such file or directory]");
  EXPECT_EQ(vekar_test::count_logs_containing("Wait for"), 0u);
}

}  // namespace
