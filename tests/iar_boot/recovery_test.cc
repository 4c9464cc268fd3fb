// Recovery of this side's database: directories, the activated state, image
// copies and placeholder records, without a word to the SP; and where it
// stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_fixture.h"

namespace {

using namespace boot_test;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    install_sample_images();
    emu::clear_command_log();
  }
};

TEST_F(Recovery, RebuildsTheDatabaseWithPlaceholdersAndCreatesMissingDirectories) {
  ASSERT_FALSE(exists(kKivNvm));
  ASSERT_FALSE(exists(kPersist));
  const mode_t mask = umask(0);
  umask(mask);

  ASSERT_EQ(iar_perform_recovery(), 0) << vekar_test::dump_logs();

  for (const std::string& dir : {kKivNvm, kPersist}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask) << dir;
  }
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[iar_perform_recovery] iar-db directory [/mnt/vendor/kivnvm/iar_db] is missing, create it.");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag,
             "[iar_perform_recovery] iar-db directory [/mnt/vendor/persist/iar_db] created OK.");
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);

  // The firmware: a copy of its file, the placeholder hash and CMAC, moved to
  // the KIV NVM directory.
  EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.b01"), file_bytes(kImages + "tevo1t.b01"));
  EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.hsh"), placeholder(32));
  EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.mac"), placeholder(16));
  // The non-UEFI app stays in the persist directory with its copy.
  EXPECT_EQ(file_bytes(kPersist + "macch1t.sig"), file_bytes(kImages + "macch1t.sig"));
  EXPECT_EQ(file_bytes(kPersist + "macch1t.hsh"), placeholder(32));
  EXPECT_EQ(file_bytes(kPersist + "macch1t.mac"), placeholder(16));
  // UEFI apps: the placeholder CMAC only.
  std::vector<std::string> uefi = kPackedApps;
  uefi.insert(uefi.end(), kUefiApps.begin(), kUefiApps.end());
  for (const std::string& name : uefi) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file_bytes(kKivNvm + name + ".mac"), placeholder(16));
    EXPECT_FALSE(exists(kKivNvm + name + ".hsh"));
    EXPECT_FALSE(exists(kPersist + name + ".hsh"));
    EXPECT_FALSE(exists(kPersist + name + ".mac"));
  }
  EXPECT_EQ(stored_cmac("nvm1t"), Bytes({0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c,
                                         0x6d, 0x6e, 0x6f, 0x70}));
  EXPECT_TRUE(iar_commands_sent().empty());
  EXPECT_EQ(fw_cmac_handovers(), 0u);
  EXPECT_LOG(ANDROID_LOG_INFO, kTag, "[iar_perform_recovery] ----- Performing IAR Recovery -----\n");
  EXPECT_LOG(ANDROID_LOG_INFO, kTag, "[iar_perform_recovery] iar_perform_recovery Succeeded.\n");
}

TEST_F(Recovery, RunsFromAnyStateAndOverwritesStoredRecords) {
  make_db_dirs();
  for (int32_t state : {IAR_STATE_INITIALIZED, IAR_STATE_EOL}) {
    SCOPED_TRACE(state);
    put_state(state);
    put_file(kKivNvm + "keym1t.mac", cmac(4));
    put_file(kPersist + "macch1t.hsh", Bytes(32, 0x11));
    ASSERT_EQ(iar_perform_recovery(), 0) << vekar_test::dump_logs();
    EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
    EXPECT_EQ(file_bytes(kKivNvm + "keym1t.mac"), placeholder(16));
    EXPECT_EQ(file_bytes(kPersist + "macch1t.hsh"), placeholder(32));
  }
}

TEST_F(Recovery, UnreadableFirmwareNameStopsAfterTheStateIsWritten) {
  make_db_dirs();
  emu::remove_firmware_name_file();
  EXPECT_EQ(iar_perform_recovery(), -ENOENT);
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  EXPECT_FALSE(exists(kKivNvm + "tevo1t.mac"));
  EXPECT_FALSE(exists(kPersist + "tevo1t.mac"));
}

TEST_F(Recovery, DirectoryThatCannotBeCreatedStopsBeforeTheState) {
  // A dangling link where the persist directory belongs: stat fails, mkdir
  // finds the name taken.
  ASSERT_EQ(symlink("/nonexistent/iar_db", "/mnt/vendor/persist/iar_db"), 0);
  EXPECT_EQ(iar_perform_recovery(), -EEXIST);
  EXPECT_TRUE(exists(kKivNvm));
  EXPECT_FALSE(exists(kStateFile));
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[iar_perform_recovery] Creating directory /mnt/vendor/persist/iar_db failed (-1), [17] [File exists]");
}

TEST_F(Recovery, MissingAppImageStopsWithItsResult) {
  make_db_dirs();
  ASSERT_EQ(unlink((kImages + "macch1t.sig").c_str()), 0);
  EXPECT_EQ(iar_perform_recovery(), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[store_image_and_create_iar_db_files] macch1t: failed to store image. ret [-2].\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[iar_perform_recovery] store_image_and_create_iar_db_files Failed. val: [-2].\n");
  // Nothing is undone: what came before stays, nothing after is written, and
  // the UEFI records were not moved.
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  EXPECT_EQ(file_bytes(kPersist + "keym1t.mac"), placeholder(16));
  EXPECT_FALSE(exists(kPersist + "uefi0.mac"));
}

}  // namespace
