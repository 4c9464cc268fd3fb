// Recovery of this side's database: the SP's state asked first, then
// directories, image copies, placeholder records and, last, the activated
// state, with no IAR command to the SP; where it stops, and how an
// unfinished one is found and finished.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "boot_fixture.h"
#include "fsync_log.h"
#include "vekar_platform/log_capture.h"

namespace {

using namespace boot_test;

size_t entry_count(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    install_sample_images();
    ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);  // this side lost its state, the SP did not
    emu::clear_command_log();
  }
};

TEST_F(Recovery, RebuildsTheDatabaseWithPlaceholdersAndCreatesMissingDirectories) {
  ASSERT_FALSE(exists(kKivNvm));
  ASSERT_FALSE(exists(kPersist));
  umask(0);  // a daemon's umask: the mode is the library's alone

  ASSERT_EQ(iar_perform_recovery(), 0) << vekar_test::dump_logs();

  for (const std::string& dir : {kKivNvm, kPersist}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Read, write and search for owner and group, nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0770u) << dir;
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

// Recovery is for an SP that is activated. For one at 0 or 1 (a fresh pair,
// an activation under way) it is refused before anything is written, so the
// way to activation stays open.
TEST_F(Recovery, AnSpThatIsNotActivatedIsRefusedWithNothingWritten) {
  for (uint32_t sp : {0u, 1u, 7u}) {
    SCOPED_TRACE(sp);
    ASSERT_EQ(emu::set_sp_iar_state(sp), 0);
    vekar_platform::log_clear();
    EXPECT_EQ(iar_perform_recovery(), -EINVAL);
    char text[256];
    snprintf(text, sizeof(text),
             "[iar_perform_recovery] IAR KIV state is [%u], not activated: recovery refused, nothing written (an SP "
             "that is not activated is activated with iar_activate)\n",
             sp);
    EXPECT_LOG(ANDROID_LOG_ERROR, kTag, text);
    EXPECT_FALSE(exists(kPersist));
    EXPECT_FALSE(exists(kKivNvm));
    EXPECT_EQ(emu::sp_iar_state(), sp);
  }
  // With the directories there and a state this side kept, nothing changes.
  make_db_dirs();
  put_state(IAR_STATE_DISABLED);
  ASSERT_EQ(emu::set_sp_iar_state(0), 0);
  EXPECT_EQ(iar_perform_recovery(), -EINVAL);
  EXPECT_EQ(file_state(), IAR_STATE_DISABLED);
  EXPECT_EQ(entry_count(kPersist), 0u);
  EXPECT_EQ(entry_count(kKivNvm), 1u);  // the state file
}

// Records in the persist directory are overwritten; a real UEFI record in the
// KIV NVM directory is not replaced by the placeholder that recovery moves.
TEST_F(Recovery, RunsFromAnyStateAndOverwritesStoredRecords) {
  make_db_dirs();
  for (int32_t state : {IAR_STATE_INITIALIZED, IAR_STATE_EOL}) {
    SCOPED_TRACE(state);
    put_state(state);
    put_file(kKivNvm + "keym1t.mac", cmac(4));
    put_file(kPersist + "macch1t.hsh", Bytes(32, 0x11));
    ASSERT_EQ(iar_perform_recovery(), 0) << vekar_test::dump_logs();
    EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
    EXPECT_EQ(file_bytes(kKivNvm + "keym1t.mac"), cmac(4));
    EXPECT_FALSE(exists(kPersist + "keym1t.mac"));
    EXPECT_EQ(file_bytes(kKivNvm + "nvm1t.mac"), placeholder(16));
    EXPECT_EQ(file_bytes(kPersist + "macch1t.hsh"), placeholder(32));
  }
}

TEST_F(Recovery, UnreadableFirmwareNameStopsBeforeTheStateIsWritten) {
  make_db_dirs();
  emu::remove_firmware_name_file();
  EXPECT_EQ(iar_perform_recovery(), -ENOENT);
  EXPECT_FALSE(file_state().has_value());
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
  // Nothing is undone: what came before stays, nothing after is written, the
  // UEFI records were not moved, and the state is not written.
  EXPECT_FALSE(file_state().has_value());
  EXPECT_EQ(file_bytes(kPersist + "keym1t.mac"), placeholder(16));
  EXPECT_FALSE(exists(kPersist + "uefi0.mac"));
}

// What a finished recovery leaves, beside the real records it keeps.
void expect_recovered_database() {
  for (const std::string& name : {std::string("tevo1t.b01"), std::string("tevo1t.hsh"), std::string("tevo1t.mac")}) {
    EXPECT_TRUE(exists(kKivNvm + name)) << name;
  }
  std::vector<std::string> uefi = kPackedApps;
  uefi.insert(uefi.end(), kUefiApps.begin(), kUefiApps.end());
  for (const std::string& name : uefi) EXPECT_TRUE(exists(kKivNvm + name + ".mac")) << name;
  for (const char* ext : {".sig", ".hsh", ".mac"}) EXPECT_TRUE(exists(kPersist + "macch1t" + ext)) << ext;
  for (const char* ext : {".b01", ".hsh", ".mac"}) EXPECT_FALSE(exists(kPersist + "tevo1t" + ext)) << ext;
}

// The copies and placeholders of every image are made durable together, not
// each with a flush of its own and one of its directory: one flush of their
// file system, left for the move to cover before its own renames; the move's
// copies and their directory (before the removals); the state last, on its
// own, once all of that is on the device.
TEST_F(Recovery, FlushesTheRecordsTogetherAndTheStateLast) {
  make_db_dirs();
  vekar_test::FsyncLog log;
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(iar_perform_recovery(), 0) << vekar_test::dump_logs();
  const std::string persist = kPersist.substr(0, kPersist.size() - 1);
  const std::string kivnvm = kKivNvm.substr(0, kKivNvm.size() - 1);
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"syncfs " + persist, "syncfs " + kivnvm, "dir " + persist,
                                                   "dir " + kivnvm, "file " + kivnvm, "dir " + kivnvm}));
  expect_recovered_database();
}

// A recovery that stopped part way leaves this side not activated, so the
// next question says recovery is needed, and the next run finishes it.
TEST_F(Recovery, AFailedRecoveryIsStillNeededAndTheNextRunFinishesIt) {
  make_db_dirs();
  ASSERT_EQ(emu::set_sp_iar_state(3), 0);
  const Bytes macch = file_bytes(kImages + "macch1t.sig");
  ASSERT_EQ(unlink((kImages + "macch1t.sig").c_str()), 0);
  EXPECT_EQ(iar_perform_recovery(), -ENOENT);
  EXPECT_EQ(iar_is_recovery_needed(), 1);
  put_file(kImages + "macch1t.sig", macch);
  ASSERT_EQ(iar_perform_recovery(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(iar_is_recovery_needed(), 0);
  expect_recovered_database();
}

// Killed at any moment, recovery leaves either a finished database with the
// activated state, or a state that makes it needed again; real records in the
// KIV NVM directory are never replaced by its placeholders.
TEST_F(Recovery, AKilledRecoveryIsFoundAndFinishedAndKeepsRealRecords) {
  make_db_dirs();
  ASSERT_EQ(emu::set_sp_iar_state(3), 0);
  const Bytes real_hash(32, 0x3c);
  const Bytes real_cmac = cmac(9);
  put_file(kKivNvm + "tevo1t.hsh", real_hash);
  put_file(kKivNvm + "tevo1t.mac", real_cmac);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(iar_perform_recovery(), 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rng(20261225);
  std::uniform_int_distribution<long> delay_us(0, took.count() + 200);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(unlink(kStateFile.c_str()), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      vekar_platform::log_set_capture(false);
      _exit(iar_perform_recovery() == 0 ? 0 : 1);
    }
    usleep(static_cast<useconds_t>(delay_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (file_state() == IAR_STATE_ACTIVATED) {
      expect_recovered_database();
    } else {
      EXPECT_EQ(iar_is_recovery_needed(), 1);
    }
    EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.hsh"), real_hash);
    EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.mac"), real_cmac);
    if (::testing::Test::HasFailure()) return;
    if (file_state() != IAR_STATE_ACTIVATED) {
      ASSERT_EQ(iar_perform_recovery(), 0);
    }
    expect_recovered_database();
  }
}

// Recovery run by a daemon that is not root creates directories in which it
// can then create and open records: they have search permission.
TEST_F(Recovery, ADaemonThatIsNotRootCanUseTheDirectoriesRecoveryCreates) {
  ASSERT_EQ(chown("/mnt/vendor/persist", 1000, 1000), 0);
  ASSERT_EQ(chown("/mnt/vendor/kivnvm", 1000, 1000), 0);
  // The daemon may use the device, as the device's own rules let it.
  for (const char* node : {"/dev/vekar", "/dev/sp_kernel"}) ASSERT_EQ(chown(node, 1000, 1000), 0) << node;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vekar_platform::log_set_capture(false);
    if (setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) _exit(10);
    if (iar_perform_recovery() != 0) _exit(11);
    const Bytes c = cmac(3);
    if (iar_db_store_image_cmac("sampleapp1", c.data(), c.size()) != 0) _exit(12);
    Bytes back(16);
    if (iar_db_get_image_cmac("sampleapp1", back.data(), back.size()) != 16 || back != c) _exit(13);
    if (iar_db_set_iar_state(IAR_STATE_ACTIVATED) != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no uid 1000; 11: recovery; 12: store; 13: read back; 14: state";
  struct stat st;
  ASSERT_EQ(stat(kPersist.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(file_bytes(kPersist + "sampleapp1.mac"), cmac(3));
}

}  // namespace
