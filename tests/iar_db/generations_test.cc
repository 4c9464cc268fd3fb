// Promotion of the pending generation, the move of UEFI records into the KIV
// NVM directory, and the repair of the firmware hash.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/mount.h>

#include <atomic>
#include <optional>
#include <thread>

#include "emu/control.h"
#include "fsync_log.h"
#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;
using vekar_test::FsyncLog;

// Builds small databases in the persist and KIV NVM directories, runs one upkeep call and compares
// files, results, log lines and syncs. Pending .new files in the persist directory are promoted to
// their current names, UEFI records are then moved to the KIV NVM directory, and the sanity check
// there rebuilds a damaged firmware hash from the firmware copy. Promotion comes before the
// removal of hash segments, and copying before the removal of a source, so a failure part way
// leaves the data that the later step would have dropped.
TEST(SwitchNewToCurrent, PromotesPendingFilesAndDropsHashSegments) {
  make_db_dirs();
  put_file(kPersist + "app1.hsh.new", pattern(32, 2));
  // A current file with other content is in the way, so the promotion has to replace it: seed 2
  // must be found afterwards, not seed 1.
  put_file(kPersist + "app1.hsh", pattern(32, 1));
  put_file(kPersist + "app2.sig.new", pattern(500, 3));
  put_file(kPersist + "app3.hsg", pattern(64, 4));
  put_file(kPersist + ".new", pattern(4, 5));  // 4 characters: not a pending file
  // A name that is nothing but the suffix is not a hash segment either, and stays.
  put_file(kPersist + ".hsg", pattern(4, 5));
  ASSERT_EQ(iar_db_switch_new_to_current(), 0);
  EXPECT_EQ(sorted_listing(kPersist), (std::vector<std::string>{".hsg", ".new", "app1.hsh", "app2.sig"}));
  EXPECT_EQ(get_file(kPersist + "app1.hsh"), pattern(32, 2));
  EXPECT_EQ(get_file(kPersist + "app2.sig"), pattern(500, 3));
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag,
             "[iar_db_switch_new_to_current] renaming: /mnt/vendor/persist/iar_db/app1.hsh.new -> "
             "/mnt/vendor/persist/iar_db/app1.hsh");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[iar_db_switch_new_to_current] removing: /mnt/vendor/persist/iar_db/app3.hsg");
}

size_t count_of(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), x));
}

TEST(SwitchNewToCurrent, RenamesAndRemovalsAreEachFollowedByADirectorySync) {
  make_db_dirs();
  put_file(kPersist + "app1.hsh.new", pattern(32, 2));
  put_file(kPersist + "app3.hsg", pattern(64, 4));
  // The log starts once the files are in place, so syncs made while setting up are not counted.
  FsyncLog log;
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(iar_db_switch_new_to_current(), 0);
  // Once after the promotions (before any segment goes), once after the removals.
  EXPECT_EQ(log.paths(), (std::vector<std::string>{"/mnt/vendor/persist/iar_db", "/mnt/vendor/persist/iar_db"}));
  // Nothing to promote or remove: nothing to sync.
  ASSERT_EQ(iar_db_switch_new_to_current(), 0);
  // The log keeps growing over both calls, so a count still at 2 shows that the second run added
  // no sync.
  EXPECT_EQ(count_of(log.paths(), "/mnt/vendor/persist/iar_db"), 2u);
}

TEST(SwitchNewToCurrent, FailedRenameStopsBeforeAnySegmentIsRemoved) {
  make_db_dirs();
  put_file(kPersist + "app1.hsh.new", pattern(32, 2));
  // A file cannot be renamed onto a directory, which gives EISDIR. The file put inside it also
  // keeps a plain remove() from clearing the way.
  ASSERT_EQ(mkdir((kPersist + "app1.hsh").c_str(), 0755), 0);
  put_file(kPersist + "app1.hsh/keep", pattern(1, 1));
  put_file(kPersist + "app3.hsg", pattern(64, 4));
  EXPECT_EQ(iar_db_switch_new_to_current(), -EISDIR);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_switch_new_to_current] renaming /mnt/vendor/persist/iar_db/app1.hsh.new -> "
             "/mnt/vendor/persist/iar_db/app1.hsh failed (-1), [21] [Is a directory]");
  // The segment and the pending file both survive, so the same promotion can be run again once the
  // obstacle is gone.
  EXPECT_TRUE(exists(kPersist + "app3.hsg"));
  EXPECT_TRUE(exists(kPersist + "app1.hsh.new"));
}

TEST(SwitchNewToCurrent, UnremovableHashSegmentFailsAfterThePromotion) {
  make_db_dirs();
  put_file(kPersist + "app1.hsh.new", pattern(32, 2));
  std::string seg = kPersist + "app3.hsg";
  put_file(seg, pattern(64, 4));
  // A file that is a mount point cannot be removed (EBUSY).
  ASSERT_EQ(mount(seg.c_str(), seg.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  EXPECT_EQ(iar_db_switch_new_to_current(), -EBUSY);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_switch_new_to_current] removing /mnt/vendor/persist/iar_db/app3.hsg failed (-1), [16] "
             "[Device or resource busy]");
  // The promotion was finished before the removal failed, and it is not rolled back.
  EXPECT_EQ(get_file(kPersist + "app1.hsh"), pattern(32, 2));
  EXPECT_FALSE(exists(kPersist + "app1.hsh.new"));
  // Detaching the mount uncovers the file below it, and the next check shows that the failed
  // removal left that file in place.
  umount2(seg.c_str(), MNT_DETACH);
  EXPECT_TRUE(exists(seg));
}

TEST(Generations, EntryWhosePathDoesNotFitStopsTheWalk) {
  make_db_dirs();
  // 27 characters of directory + 240 of name: past the 255 a path may have.
  const std::string pending = std::string(236, 'p') + ".new";
  // This name also has 4 + 232 + 4 = 240 characters. That is within the 255 allowed for a single
  // file name, so the file can be created; it is the joined path that is too long.
  const std::string uefi = "uefi" + std::string(232, 'u') + ".mac";
  put_file(kPersist + pending, pattern(8, 1));
  EXPECT_EQ(iar_db_switch_new_to_current(), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[construct_full_file_name] failed copying tevo image file name");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_switch_new_to_current] failed constructing src full file name for: " + pending + " ret [-22]");
  // The pending file has to go, so that the second walk meets only the overlong UEFI name.
  ASSERT_EQ(unlink((kPersist + pending).c_str()), 0);

  put_file(kPersist + uefi, pattern(8, 1));
  EXPECT_EQ(iar_db_copy_iar_db(), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[move_files_to_uefi_path] failed constructing src full file name: /mnt/vendor/persist/iar_db/" + uefi);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_copy_iar_db] failed to move iar db files to uefi partition ret [-22]");
  EXPECT_TRUE(exists(kPersist + uefi));
  EXPECT_TRUE(listing(kKivNvm).empty());
}

TEST(Generations, EmptyDirectoryIsFineMissingDirectoryIsNot) {
  make_db_dirs();
  EXPECT_EQ(iar_db_switch_new_to_current(), 0);
  EXPECT_EQ(iar_db_copy_iar_db(), 0);
  // rmdir takes only an empty directory, so its success also shows that the two calls left nothing
  // behind.
  ASSERT_EQ(rmdir(kPersist.c_str()), 0);
  // A directory that cannot be opened is reported as -EINVAL, not as the -ENOENT of the failed
  // open.
  EXPECT_EQ(iar_db_switch_new_to_current(), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_switch_new_to_current] failed opening directory /mnt/vendor/persist/iar_db/");
  EXPECT_EQ(iar_db_copy_iar_db(), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[move_files_to_uefi_path] failed opening directory /mnt/vendor/persist/iar_db/");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_copy_iar_db] failed to move iar db files to uefi partition ret [-22]");
}

TEST(CopyIarDb, MovesUefiRecordsAndLeavesTheOthers) {
  make_db_dirs();
  const std::vector<std::string> uefi = {"tevo1t.mac", "tevo1t.hsh", "uefi0.mac", "nvm1t.hsh"};
  // Besides the records of other images: a pending update's files, which
  // promotion looks for in the persist directory.
  const std::vector<std::string> others = {"app.mac", "app.sig", "macch1t.mac", ".uefi0.mac.Ab12Cd.tmp",
                                           "tevo1t.b01.new", "tevo1t.hsh.new", "uefi0.hsg"};
  uint8_t seed = 1;
  for (auto& f : uefi) put_file(kPersist + f, pattern(40, seed++));
  for (auto& f : others) put_file(kPersist + f, pattern(40, seed++));
  // An existing record in the KIV NVM directory keeps its owner and mode.
  put_file(kKivNvm + "tevo1t.mac", pattern(16, 99));
  ASSERT_EQ(chown((kKivNvm + "tevo1t.mac").c_str(), 1234, 4321), 0);
  ASSERT_EQ(chmod((kKivNvm + "tevo1t.mac").c_str(), 0640), 0);

  ASSERT_EQ(iar_db_copy_iar_db(), 0);
  auto persist = sorted_listing(kPersist);
  auto expected_others = others;
  std::sort(expected_others.begin(), expected_others.end());
  EXPECT_EQ(persist, expected_others);
  auto kiv = sorted_listing(kKivNvm);
  auto expected_uefi = uefi;
  std::sort(expected_uefi.begin(), expected_uefi.end());
  EXPECT_EQ(kiv, expected_uefi);
  seed = 1;
  for (auto& f : uefi) EXPECT_EQ(get_file(kKivNvm + f), pattern(40, seed++)) << f;
  struct stat st = stat_of(kKivNvm + "uefi0.mac");
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  st = stat_of(kKivNvm + "tevo1t.mac");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[move_files_to_uefi_path] copying uefi0.mac to: /mnt/vendor/kivnvm/iar_db/");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[move_files_to_uefi_path] removing /mnt/vendor/persist/iar_db/uefi0.mac");
}

TEST(CopyIarDb, CopiesAreOnTheDeviceBeforeTheRemovals) {
  make_db_dirs();
  put_file(kPersist + "uefi0.mac", pattern(16, 1));
  put_file(kPersist + "tevo1t.hsh", pattern(32, 2));
  FsyncLog log;
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(iar_db_copy_iar_db(), 0);
  auto paths = log.paths();
  // Both copies are flushed with one flush of their file system, then their
  // directory once (after both renames): nothing is removed before every
  // copy is on the device. The removals take no flush of their own (undone
  // by a power cut, they leave sources that the copies already replace).
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].rfind("syncfs /mnt/vendor/kivnvm/iar_db/.", 0), 0u) << paths[0];
  EXPECT_EQ(paths[1], "/mnt/vendor/kivnvm/iar_db");
  EXPECT_TRUE(listing(kPersist).empty());
}

TEST(CopyIarDb, LinkInARecordsPlaceIsNotFollowed) {
  make_db_dirs();
  // A link planted in the persist directory to a file outside the database.
  put_file("/mnt/vendor/persist/outside", pattern(16, 7));
  // The link's name passes for a UEFI record, so following it would copy outside content into the
  // database. ELOOP is what open gives for a link when told not to follow one.
  ASSERT_EQ(symlink("/mnt/vendor/persist/outside", (kPersist + "uefi0.mac").c_str()), 0);
  EXPECT_EQ(iar_db_copy_iar_db(), -ELOOP);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[move_files_to_uefi_path] failed to open file /mnt/vendor/persist/iar_db/uefi0.mac errno [40] [Too many "
             "levels of symbolic links]");
  EXPECT_TRUE(listing(kKivNvm).empty());
}

TEST(CopyIarDb, EmptyRecordStopsTheMoveAndKeepsBothCopies) {
  make_db_dirs();
  put_file(kPersist + "uefi1.mac", {});
  put_file(kKivNvm + "uefi1.mac", pattern(16, 3));
  // A length of 0 counts as a failure to get the size, not as a record with nothing to copy.
  EXPECT_EQ(iar_db_copy_iar_db(), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[move_files_to_uefi_path] getting file size of /mnt/vendor/persist/iar_db/uefi1.mac failed");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_copy_iar_db] failed to move iar db files to uefi partition ret [-22]");
  EXPECT_TRUE(exists(kPersist + "uefi1.mac"));
  // The record already in the read location is not truncated by the failed move.
  EXPECT_EQ(get_file(kKivNvm + "uefi1.mac"), pattern(16, 3));
  EXPECT_TRUE(temp_files(kKivNvm).empty());
}

TEST(CopyIarDb, UnremovableSourceStopsTheMoveAndItsCopyStays) {
  make_db_dirs();
  std::string src = kPersist + "uefi2.mac";
  put_file(src, pattern(16, 4));
  // A file that is a mount point cannot be removed (EBUSY).
  ASSERT_EQ(mount(src.c_str(), src.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  EXPECT_EQ(iar_db_copy_iar_db(), -EBUSY);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[move_files_to_uefi_path] remove() file [/mnt/vendor/persist/iar_db/uefi2.mac] ret [-1] errno [16] "
             "[Device or resource busy]");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_copy_iar_db] failed to move iar db files to uefi partition ret [-16]");
  // The copy is complete before the source is removed, so a failed removal leaves the record in
  // both directories and not in neither.
  EXPECT_EQ(get_file(kKivNvm + "uefi2.mac"), pattern(16, 4));
  umount2(src.c_str(), MNT_DETACH);
  EXPECT_TRUE(exists(src));
}

TEST(CopyIarDb, MissingKivNvmDirectoryFailsAndKeepsTheSource) {
  // Only the persist directory is made here, by hand, because make_db_dirs would supply the KIV
  // NVM one as well.
  ASSERT_EQ(mkdir(kPersist.c_str(), 0771), 0);
  put_file(kPersist + "uefi0.mac", pattern(16, 4));
  EXPECT_EQ(iar_db_copy_iar_db(), -ENOENT);
  EXPECT_EQ(get_file(kPersist + "uefi0.mac"), pattern(16, 4));
  // The move does not create its target directory; that has to exist beforehand, as it does when
  // iar_perform_recovery has made it.
  EXPECT_FALSE(exists(kKivNvm));
}


// The placeholders recovery writes: the hash 0x61 ... 0x80 and its first 16
// bytes as CMAC.
Bytes placeholder(size_t n) {
  Bytes b(n);
  // For n = 32 the last byte is 0x61 + 31 = 0x80; for n = 16 it is 0x70, so the CMAC is a prefix
  // of the hash.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x61 + i);
  return b;
}

// A placeholder never replaces a real record in the KIV NVM directory; it is
// dropped from the persist directory all the same. Everything else moves.
TEST(CopyIarDb, APlaceholderNeverReplacesARealRecord) {
  make_db_dirs();
  struct Case {
    const char* name;
    std::optional<Bytes> in_kivnvm;  // before the move
    Bytes in_persist;
    Bytes after;  // in the KIV NVM directory
  };
  // The first two cases keep the old record, because a whole real one meets a placeholder. The 15
  // bytes of crypt1t.mac are not a whole CMAC, so there the placeholder wins. Real content
  // replaces a placeholder in asym1t.mac and another real record in uefi0.mac.
  const Case cases[] = {
      {"tevo1t.hsh", pattern(32, 1), placeholder(32), pattern(32, 1)},
      {"tevo1t.mac", pattern(16, 2), placeholder(16), pattern(16, 2)},
      {"nvm1t.mac", std::nullopt, placeholder(16), placeholder(16)},
      {"asym1t.mac", placeholder(16), pattern(16, 3), pattern(16, 3)},
      {"crypt1t.mac", pattern(15, 4), placeholder(16), placeholder(16)},
      {"keym1t.mac", placeholder(16), placeholder(16), placeholder(16)},
      {"uefi0.mac", pattern(16, 5), pattern(16, 6), pattern(16, 6)},
  };
  for (const Case& c : cases) {
    if (c.in_kivnvm) put_file(kKivNvm + c.name, *c.in_kivnvm);
    put_file(kPersist + c.name, c.in_persist);
  }
  // One call handles all the cases, so a record that is kept must not end the walk for those that
  // follow.
  ASSERT_EQ(iar_db_copy_iar_db(), 0);
  for (const Case& c : cases) {
    EXPECT_EQ(get_file(kKivNvm + c.name), c.after) << c.name;
    EXPECT_FALSE(exists(kPersist + c.name)) << c.name;
  }
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag,
             "[move_files_to_uefi_path] keeping /mnt/vendor/kivnvm/iar_db/tevo1t.hsh: a placeholder does not replace it");
}

// A move run while an update is pending (a boot check's, say) leaves the
// pending files where promotion finds them; the move after the promotion
// carries the promoted records.
TEST(CopyIarDb, APendingUpdateSurvivesAMoveBeforeItsPromotion) {
  make_db_dirs();
  put_file(kKivNvm + "tevo1t.hsh", pattern(32, 1));
  put_file(kKivNvm + "tevo1t.b01", pattern(3000, 2));
  put_file(kPersist + "tevo1t.hsh.new", pattern(32, 3));
  put_file(kPersist + "tevo1t.b01.new", pattern(3000, 4));
  put_file(kPersist + "tevo1t.mac", pattern(16, 5));
  ASSERT_EQ(iar_db_copy_iar_db(), 0);
  EXPECT_EQ(sorted_listing(kPersist), (std::vector<std::string>{"tevo1t.b01.new", "tevo1t.hsh.new"}));
  EXPECT_EQ(get_file(kKivNvm + "tevo1t.mac"), pattern(16, 5));
  ASSERT_EQ(iar_db_switch_new_to_current(), 0);
  ASSERT_EQ(iar_db_copy_iar_db(), 0);
  EXPECT_TRUE(listing(kPersist).empty());
  EXPECT_EQ(get_file(kKivNvm + "tevo1t.hsh"), pattern(32, 3));
  EXPECT_EQ(get_file(kKivNvm + "tevo1t.b01"), pattern(3000, 4));
  EXPECT_EQ(sorted_listing(kKivNvm), (std::vector<std::string>{"tevo1t.b01", "tevo1t.hsh", "tevo1t.mac"}));
}

// UEFI records left in the persist directory (a move killed between a copy
// and its removal, a recovery that stopped before its move) are read by
// nobody there: upkeep finishes their move. A placeholder does not replace a
// real record; pending files and other images' records stay.
TEST(DatabaseSanity, UefiRecordsLeftInThePersistDirectoryAreMoved) {
  make_db_dirs();
  put_file(kKivNvm + "tevo1t.hsh", pattern(32, 1));
  put_file(kKivNvm + "nvm1t.mac", pattern(16, 2));
  put_file(kPersist + "nvm1t.mac", placeholder(16));
  put_file(kPersist + "tevo1t.mac", pattern(16, 3));
  put_file(kPersist + "uefi1.mac", pattern(16, 4));
  put_file(kPersist + "tevo1t.b01", pattern(3000, 5));
  const std::vector<std::string> kept = {"macch1t.mac", "app.hsh", "tevo1t.hsh.new"};
  for (auto& f : kept) put_file(kPersist + f, pattern(16, 6));
  EXPECT_EQ(iar_maintain_database_sanity(), 0) << vekar_test::dump_logs();
  auto sorted_kept = kept;
  std::sort(sorted_kept.begin(), sorted_kept.end());
  EXPECT_EQ(sorted_listing(kPersist), sorted_kept);
  EXPECT_EQ(get_file(kKivNvm + "nvm1t.mac"), pattern(16, 2));
  EXPECT_EQ(get_file(kKivNvm + "tevo1t.mac"), pattern(16, 3));
  EXPECT_EQ(get_file(kKivNvm + "uefi1.mac"), pattern(16, 4));
  EXPECT_EQ(get_file(kKivNvm + "tevo1t.b01"), pattern(3000, 5));
  EXPECT_EQ(get_file(kKivNvm + "tevo1t.hsh"), pattern(32, 1));
  // With nothing left to move, upkeep writes nothing.
  vekar_platform::log_clear();
  EXPECT_EQ(iar_maintain_database_sanity(), 0);
  EXPECT_EQ(vekar_test::count_logs_containing("finishing their move"), 0u);
}

TEST(DatabaseSanity, SaneFirmwareHashIsLeftAlone) {
  make_db_dirs();
  put_file(kKivNvm + "tevo1t.hsh", pattern(32, 1));
  // The stored hash does not belong to this copy and is kept all the same: a hash file of the full
  // 32 bytes is not compared with the firmware.
  put_file(kKivNvm + "tevo1t.b01", pattern(3000, 2));
  EXPECT_EQ(iar_maintain_database_sanity(), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kLibTag,
             "[iar_maintain_database_sanity] checking sanity for: /mnt/vendor/kivnvm/iar_db/tevo1t.hsh.\n");
  EXPECT_EQ(get_file(kKivNvm + "tevo1t.hsh"), pattern(32, 1));
  EXPECT_TRUE(listing(kPersist).empty());
}

TEST(DatabaseSanity, DamagedOrMissingHashIsRebuiltFromTheFirmwareCopy) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "31 bytes");
    make_db_dirs();
    if (missing) {
      // The first round left a good 32-byte hash in the same directory, so it has to be deleted to
      // make this case.
      unlink((kKivNvm + "tevo1t.hsh").c_str());
    } else {
      put_file(kKivNvm + "tevo1t.hsh", pattern(31, 1));
    }
    // 70000 is more than 65536, so a size held in 16 bits or a single 64 KiB read would give a
    // different hash.
    Bytes fw = pattern(70000, 2);
    put_file(kKivNvm + "tevo1t.b01", fw);
    // An unrelated record stands in the persist directory; finding it alone there afterwards shows
    // that the rebuild left no file of its own behind.
    put_file(kPersist + "app.mac", pattern(16, 3));
    // Without this, the second round could pass on the log lines of the first.
    vekar_platform::log_clear();
    EXPECT_EQ(iar_maintain_database_sanity(), 0);
    EXPECT_LOG(ANDROID_LOG_DEBUG, kLibTag,
               "[iar_maintain_database_sanity] Hash sanity test for tevo1t failed, creating hash file.\n");
    EXPECT_LOG(ANDROID_LOG_DEBUG, kLibTag, "[iar_maintain_database_sanity] fw size: 70000.\n");
    EXPECT_EQ(get_file(kKivNvm + "tevo1t.hsh"), sha256(fw));
    EXPECT_EQ(listing(kPersist), std::vector<std::string>{"app.mac"});
  }
}

TEST(DatabaseSanity, StaleTemporariesAreRemovedFromBothDirectoriesFreshOnesKept) {
  make_db_dirs();
  put_file(kKivNvm + "tevo1t.hsh", pattern(32, 1));
  // A temporary name is a dot, the record's name, a dot, six characters and .tmp. Both of these
  // match and are made 120 seconds old below.
  const std::vector<std::string> stale = {kPersist + ".tevo1t.b01.Ab12Cd.tmp", kKivNvm + ".iar_state.bin.x9Y8z7.tmp"};
  // The first name has the right form but is fresh. The others are not temporaries by form: one
  // lacks the six characters, one the leading dot, and Ab12C has only five.
  const std::vector<std::string> kept = {kPersist + ".app.mac.Fresh1.tmp", kPersist + ".app.mac.tmp",
                                         kKivNvm + "old.tmp", kKivNvm + ".a.b.Ab12C.tmp"};
  for (auto& f : stale) put_file(f, pattern(100, 3));
  for (auto& f : kept) put_file(f, pattern(10, 4));
  for (auto& f : stale) age_file(f, 120);
  // Starting at 1 leaves the first file fresh. The rest are made an hour old, so that their names
  // and not their age must be what keeps them.
  for (size_t i = 1; i < kept.size(); ++i) age_file(kept[i], 3600);
  EXPECT_EQ(iar_maintain_database_sanity(), 0);
  for (auto& f : stale) EXPECT_FALSE(exists(f)) << f;
  for (auto& f : kept) EXPECT_TRUE(exists(f)) << f;
  EXPECT_EQ(get_file(kKivNvm + "tevo1t.hsh"), pattern(32, 1));
}

// Pending files that a move carried into the KIV NVM directory belong to no
// update (promotion looks only in the persist directory): upkeep removes
// them. Pending files in the persist directory, and everything else, stay.
TEST(DatabaseSanity, PendingFilesInTheKivNvmDirectoryAreRemoved) {
  make_db_dirs();
  put_file(kKivNvm + "tevo1t.hsh", pattern(32, 1));
  const std::vector<std::string> unused = {kKivNvm + "tevo1t.b01.new", kKivNvm + "tevo1t.hsh.new",
                                           kKivNvm + "uefi0.sig.new"};
  // The two persist files still await promotion. In the KIV NVM directory, .new alone is too short
  // to be a pending name, and in tevo1t.new.mac the suffix is not at the end.
  const std::vector<std::string> kept = {kPersist + "tevo1t.b01.new", kPersist + "app.hsh.new", kKivNvm + ".new",
                                         kKivNvm + "tevo1t.b01", kKivNvm + "uefi0.hsg", kKivNvm + "tevo1t.new.mac"};
  for (auto& f : unused) put_file(f, pattern(100, 2));
  for (auto& f : kept) put_file(f, pattern(10, 3));
  EXPECT_EQ(iar_maintain_database_sanity(), 0);
  for (auto& f : unused) EXPECT_FALSE(exists(f)) << f;
  for (auto& f : kept) EXPECT_TRUE(exists(f)) << f;
  EXPECT_LOG(ANDROID_LOG_DEBUG, kLibTag,
             "[iar_maintain_database_sanity] removed unused pending file /mnt/vendor/kivnvm/iar_db/tevo1t.b01.new");
}

TEST(DatabaseSanity, FirmwareCopyReplacedWhileHashedNeverGivesAWrongHash) {
  // Another thread keeps replacing the firmware copy with a longer and a
  // shorter one. A rebuilt hash must be that of one whole copy: never the
  // hash of one copy's size filled with the other's bytes and zeros.
  make_db_dirs();
  const Bytes longer = pattern(3000, 1), shorter = pattern(1000, 2);
  const std::string copy = kKivNvm + "tevo1t.b01";
  put_file(copy, longer);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      // Each copy is written under a side name and renamed into place, so the firmware path names
      // a whole file at every moment. What can go wrong is a reader that takes the size from one
      // file and the bytes from the next.
      put_file(copy + ".l", longer);
      rename((copy + ".l").c_str(), copy.c_str());
      put_file(copy + ".s", shorter);
      rename((copy + ".s").c_str(), copy.c_str());
    }
  });
  vekar_platform::log_set_capture(false);
  int wrong = 0, rebuilt = 0;
  for (int i = 0; i < 300 && wrong == 0; ++i) {
    // A 31-byte hash is put back in each round, as a good one would be left alone and nothing
    // would be hashed.
    put_file(kKivNvm + "tevo1t.hsh", pattern(31, 1));
    // A run that is disturbed by a replacement may fail; what it may not do is succeed with a
    // wrong hash.
    if (iar_maintain_database_sanity() != 0) continue;
    ++rebuilt;
    Bytes got = get_file(kKivNvm + "tevo1t.hsh");
    if (got != sha256(longer) && got != sha256(shorter)) ++wrong;
  }
  // The flag must be set before the join, or the swapper would loop on and the join would not
  // return.
  stop = true;
  swapper.join();
  vekar_platform::log_set_capture(true);
  EXPECT_EQ(wrong, 0);
  // If every run had failed, no hash would have been checked and the zero above would prove
  // nothing.
  EXPECT_GT(rebuilt, 0);
}

TEST(DatabaseSanity, NoFirmwareCopyIsInvalid) {
  make_db_dirs();
  // A missing copy is reported as size 0 and refused, so no hash of empty input is written.
  EXPECT_EQ(iar_maintain_database_sanity(), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[iar_maintain_database_sanity] fw size: tevo1t is invalid: 0.\n");
  EXPECT_TRUE(listing(kPersist).empty());
  EXPECT_TRUE(listing(kKivNvm).empty());
}

TEST(DatabaseSanity, UnreadableFirmwareNameIsReturned) {
  // No directories are made here: the name is needed before any path can be built, and the error
  // from reading it is returned unchanged, -2 being -ENOENT.
  emu::remove_firmware_name_file();
  EXPECT_EQ(iar_maintain_database_sanity(), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[iar_maintain_database_sanity] Getting FW name failed: -2.\n");
}

}  // namespace
