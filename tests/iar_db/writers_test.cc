// Every writer of the database replaces its file the same way: a table of the
// writers (records, the state file, firmware and app copies, the move of UEFI
// records) against what a replacement must guarantee.
#include <gtest/gtest.h>

#include <functional>

#include "emu/sandbox.h"
#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;
using emu::sandbox::Partition;

// Holds five routines that write a database file to the same replacement rules. writers builds one
// row per routine; for_each_writer empties the directories, lets a test shape the target, writes
// the sources, clears the log and hands the result of the write to the check. The full-partition
// test has its own loop because the size limit must be set and the partition filled around those
// steps. After a write the target holds either the complete new content or what was there before,
// and the writer's temporary file is gone.
struct Writer {
  const char* what;
  const char* routine;  // name in the writer's messages
  std::string dir;      // where the file is written (with its slash)
  std::string file;     // the file it replaces
  Partition partition;
  std::function<void()> prepare;  // sources, written before the call
  std::function<int()> write;
  Bytes content;             // what the file holds afterwards
  const char* full_message;  // the failure on a full partition
};

const Bytes kCmac = pattern(16, 0x31);
const Bytes kImage = pattern(10000, 0x42);
const Bytes kRecord = pattern(16, 0x53);

// In each row, dir and file must name the very path that write replaces, because the tests plant
// old files, links and directories there. The copying rows need prepare to supply a source, while
// the record and state rows carry their data in the call.
std::vector<Writer> writers() {
  return {
      {"record", "store_image_data", kPersist, "app.mac", Partition::Persist, [] {},
       [] { return iar_db_store_image_cmac("app", kCmac.data(), kCmac.size()); }, kCmac,
       "[store_image_data] /mnt/vendor/persist/iar_db/app.mac: failed to write 16 bytes, bytes written 0"},
      {"state file", "iar_db_set_iar_state", kKivNvm, "iar_state.bin", Partition::KivNvm, [] {},
       [] { return iar_db_set_iar_state(3); }, bytes_of({3, 0, 0, 0}),
       "[iar_db_set_iar_state] /mnt/vendor/kivnvm/iar_db/iar_state.bin: failed to write 4 bytes, bytes written 0"},
      {"firmware copy", "filtered_copy_files", kPersist, "tevo1t.b01", Partition::Persist,
       [] { put_file(kImages + "tevo1t.b01", kImage); }, [] { return iar_db_store_firmware_images(kFw, true); },
       kImage, "[filtered_copy_files] failed to copy files: -14"},
      {"app copy", "iar_db_store_app_image", kPersist, "app1.sig", Partition::Persist,
       [] { put_file(kImages + "app1.sig", kImage); }, [] { return iar_db_store_app_image("app1", nullptr, true); },
       kImage, "[iar_db_store_app_image] failed to copy files: -14"},
      {"uefi move", "move_files_to_uefi_path", kKivNvm, "uefi0.mac", Partition::KivNvm,
       [] { put_file(kPersist + "uefi0.mac", kRecord); }, [] { return iar_db_copy_iar_db(); }, kRecord,
       "[move_files_to_uefi_path] failed to copy files: -14"},
  };
}

// Runs each writer in a fresh database: `setup` shapes it (the directories
// exist), then the writer's sources are written and `check` runs after the
// write with its result.
void for_each_writer(const std::function<void(const Writer&)>& setup,
                     const std::function<void(const Writer&, int)>& check) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.what);
    for (const std::string& dir : {kPersist, kKivNvm}) {
      for (auto& f : listing(dir)) {
        std::string p = dir + f;
        // unlink fails on a directory, so rmdir clears the one that the failed-rename test leaves
        // in the file's place.
        if (unlink(p.c_str()) != 0) rmdir(p.c_str());
      }
    }
    make_db_dirs();
    // The target is shaped before the sources are written, so a setup cannot disturb them. A
    // failed ASSERT inside setup leaves just that function, and the write still runs.
    setup(w);
    w.prepare();
    // Messages from preparing the row must not reach the checks, some of which count log lines.
    vekar_platform::log_clear();
    check(w, w.write());
  }
}

TEST(Writers, NewFileGetsTheDatabasesOwnerAndMode) {
  for_each_writer([](const Writer&) {},
                  [](const Writer& w, int ret) {
                    ASSERT_EQ(ret, 0);
                    EXPECT_EQ(get_file(w.dir + w.file), w.content);
                    struct stat st = stat_of(w.dir + w.file);
                    EXPECT_EQ(st.st_uid, 1000u);
                    EXPECT_EQ(st.st_gid, 1000u);
                    // The mask 07777 takes in the set-id and sticky bits, so an unexpected one
                    // fails the comparison too.
                    EXPECT_EQ(st.st_mode & 07777, 0666u);
                    EXPECT_TRUE(temp_files(w.dir).empty());
                  });
}

TEST(Writers, RewriteKeepsOwnerAndPermissionBitsButNoSetIdBits) {
  for_each_writer(
      [](const Writer& w) {
        put_file(w.dir + w.file, pattern(8, 1));
        ASSERT_EQ(chown((w.dir + w.file).c_str(), 1234, 4321), 0);
        // The mode is set after the owner because chown can clear set-id bits. 06640 is both
        // set-id bits plus 0640, and the rewrite is expected to keep just 0640.
        ASSERT_EQ(chmod((w.dir + w.file).c_str(), 06640), 0);
      },
      [](const Writer& w, int ret) {
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(get_file(w.dir + w.file), w.content);
        struct stat st = stat_of(w.dir + w.file);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Keeping the old file's attributes must not also log a failure to set the default ones.
        EXPECT_EQ(vekar_test::count_logs_containing("set file attrib"), 0u);
      });
}

TEST(Writers, LinkInTheFilesPlaceIsReplacedNotFollowed) {
  const std::string outside = "/mnt/vendor/kivnvm/outside";
  for_each_writer(
      [&](const Writer& w) {
        // This file lies outside the directories cleared between rows, so it is written again to
        // give each row the same starting content and attributes.
        put_file(outside, pattern(8, 1));
        ASSERT_EQ(chown(outside.c_str(), 1234, 4321), 0);
        ASSERT_EQ(chmod(outside.c_str(), 0604), 0);
        ASSERT_EQ(symlink(outside.c_str(), (w.dir + w.file).c_str()), 0);
      },
      [&](const Writer& w, int ret) {
        ASSERT_EQ(ret, 0);
        struct stat st = {};
        // lstat looks at the entry itself, so a link still in place would fail the regular-file
        // check.
        ASSERT_EQ(lstat((w.dir + w.file).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The database's attributes, not those of the link's target.
        EXPECT_EQ(st.st_uid, 1000u);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(get_file(w.dir + w.file), w.content);
        EXPECT_EQ(get_file(outside), pattern(8, 1));
        EXPECT_EQ(stat_of(outside).st_mode & 07777, 0604u);
      });
}

TEST(Writers, FullPartitionFailsTheWriteAndKeepsTheOldFile) {
  for (const Writer& w : writers()) {
    SCOPED_TRACE(w.what);
    // The limit of 65536 bytes is set on the partition the row writes to, so that filling it takes
    // little data.
    ASSERT_EQ(emu::sandbox::limit_partition(w.partition, 64 * 1024), 0);
    make_db_dirs();
    // The old file has to be in place before the partition is filled, or there would be no room
    // for it.
    put_file(w.dir + w.file, pattern(8, 1));
    fill_partition(w.partition == Partition::Persist ? "/mnt/vendor/persist" : "/mnt/vendor/kivnvm");
    // Writing the source still works for the UEFI move, since its source goes to persist while
    // kivnvm is the full partition.
    w.prepare();
    vekar_platform::log_clear();
    // Each writer reports a full partition as -EFAULT, which the copying routines log as -14.
    EXPECT_EQ(w.write(), -EFAULT);
    EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, w.full_message);
    EXPECT_EQ(get_file(w.dir + w.file), pattern(8, 1));
    EXPECT_TRUE(temp_files(w.dir).empty());
    // The next row starts from an empty, unlimited database.
    for (const std::string& dir : {kPersist, kKivNvm}) {
      for (auto& f : listing(dir)) unlink((dir + f).c_str());
    }
    // The filler sits above the iar_db directory, so the listings in the loop do not include it.
    unlink((w.partition == Partition::Persist ? "/mnt/vendor/persist/filler" : "/mnt/vendor/kivnvm/filler"));
    ASSERT_EQ(emu::sandbox::limit_partition(w.partition, 0), 0);
  }
}

TEST(Writers, FailedRenameLeavesTheOldEntryAndNoTemporaryFile) {
  for_each_writer(
      // A directory in the file's place: the rename over it fails.
      [](const Writer& w) { ASSERT_EQ(mkdir((w.dir + w.file).c_str(), 0755), 0); },
      [](const Writer& w, int ret) {
        EXPECT_EQ(ret, -EISDIR);
        EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
                   std::string("[") + w.routine + "] rename of " + w.dir + w.file +
                       " failed, errno [21] [Is a directory]");
        // The directory itself is the sole entry left, so the temporary file was removed.
        EXPECT_EQ(listing(w.dir), std::vector<std::string>{w.file});
      });
}

TEST(Writers, StaleTemporariesGoBeforeTheWriteFreshOnesStay) {
  for_each_writer(
      [](const Writer& w) {
        // The stale name belongs to a different record than the target, for example
        // .killed.app.mac.Ab12Cd.tmp when app.mac is written, so the cleanup covers the whole
        // directory.
        put_file(w.dir + ".killed." + w.file + ".Ab12Cd.tmp", pattern(100, 1));
        age_file(w.dir + ".killed." + w.file + ".Ab12Cd.tmp", 120);
        // Another process's write under way, and files of other names.
        put_file(w.dir + ".busy.mac.Zz99Yy.tmp", pattern(10, 2));
        // Although aged far more than the stale file, this one stays because it lacks the leading
        // dot and the random part of a temporary name.
        put_file(w.dir + "mine.tmp", pattern(10, 3));
        age_file(w.dir + "mine.tmp", 3600);
      },
      [](const Writer& w, int ret) {
        ASSERT_EQ(ret, 0);
        EXPECT_FALSE(exists(w.dir + ".killed." + w.file + ".Ab12Cd.tmp"));
        EXPECT_TRUE(exists(w.dir + ".busy.mac.Zz99Yy.tmp"));
        EXPECT_TRUE(exists(w.dir + "mine.tmp"));
        // The count of 1 confirms that neither of the other two files was taken for a stale
        // temporary.
        EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag,
                   std::string("[") + w.routine + "] removed 1 stale temporary files from " + w.dir);
        EXPECT_EQ(get_file(w.dir + w.file), w.content);
      });
}

}  // namespace
