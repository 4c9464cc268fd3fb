// Per-image records: where they are written and read, refusals, sizes, file
// attributes and the whole-file replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "emu/sandbox.h"
#include "iar_db/records.h"
#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;

const Bytes kCmacA = pattern(16, 0x10);
const Bytes kCmacB = pattern(16, 0x80);

TEST(Records, FirmwareCmacIsWrittenToPersistAndReadFromKivNvmOnlyAfterTheMove) {
  make_db_dirs();
  ASSERT_EQ(iar_db_store_image_cmac(kFw, kCmacA.data(), 16), 0);
  EXPECT_EQ(get_file(kPersist + "tevo1t.mac"), kCmacA);
  EXPECT_FALSE(exists(kKivNvm + "tevo1t.mac"));

  uint8_t buf[16] = {};
  EXPECT_EQ(iar_db_get_image_cmac(kFw, buf, sizeof(buf)), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_get_image_cmac] getting cmac for tevo1t failed ret [-2]");

  // An older record in the read location is what readers see until the move.
  put_file(kKivNvm + "tevo1t.mac", kCmacB);
  EXPECT_EQ(iar_db_get_image_cmac(kFw, buf, sizeof(buf)), 16);
  EXPECT_EQ(Bytes(buf, buf + 16), kCmacB);

  ASSERT_EQ(iar_db_copy_iar_db(), 0);
  EXPECT_EQ(iar_db_get_image_cmac(kFw, buf, sizeof(buf)), 16);
  EXPECT_EQ(Bytes(buf, buf + 16), kCmacA);
  EXPECT_FALSE(exists(kPersist + "tevo1t.mac"));
}

TEST(Records, NonUefiRecordsAreReadWhereTheyAreWritten) {
  make_db_dirs();
  for (const char* name : {"macch1t", "sampleapp1"}) {
    ASSERT_EQ(iar_db_store_image_cmac(name, kCmacA.data(), 16), 0);
    uint8_t buf[16] = {};
    EXPECT_EQ(iar_db_get_image_cmac(name, buf, sizeof(buf)), 16) << name;
    EXPECT_EQ(Bytes(buf, buf + 16), kCmacA);
  }
  EXPECT_EQ(sorted_listing(kPersist), (std::vector<std::string>{"macch1t.mac", "sampleapp1.mac"}));
  EXPECT_TRUE(listing(kKivNvm).empty());
}

TEST(Records, HashGoesToCurrentOrPendingRecord) {
  make_db_dirs();
  Bytes current = pattern(32, 1);
  Bytes pending = pattern(32, 2);
  ASSERT_EQ(iar_db_store_image_hash("app", current.data(), 32, true), 0);
  ASSERT_EQ(iar_db_store_image_hash("app", pending.data(), 32, false), 0);
  EXPECT_EQ(get_file("/mnt/vendor/persist/iar_db/app.hsh"), current);
  EXPECT_EQ(get_file("/mnt/vendor/persist/iar_db/app.hsh.new"), pending);
  uint8_t buf[32];
  EXPECT_EQ(iar_db_get_image_hash("app", buf, sizeof(buf)), 32);
  EXPECT_EQ(Bytes(buf, buf + 32), current);
}

struct ZeroCase {
  const char* what;
  const char* ext;
  const char* message;
  int (*store)(const char* name, const uint8_t* data, size_t size);
};

TEST(Records, AllZeroBuffersAreRefusedAndTheRecordIsKept) {
  const ZeroCase cases[] = {
      {"cmac", ".mac", "[iar_db_store_image_cmac] cmac buffer is zeros, not storing it",
       [](const char* n, const uint8_t* d, size_t s) { return iar_db_store_image_cmac(n, d, s); }},
      {"hash", ".hsh", "[iar_db_store_image_hash] hash buffer is zeros, not storing it",
       [](const char* n, const uint8_t* d, size_t s) { return iar_db_store_image_hash(n, d, s, true); }},
      {"hash seg", ".hsg", "[iar_db_store_image_hash_seg] hash seg buffer is zeros, not storing it",
       [](const char* n, const uint8_t* d, size_t s) { return iar_db_store_image_hash_seg(n, d, s); }},
  };
  make_db_dirs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes old = pattern(32, 5);
    put_file(kPersist + "app" + c.ext, old);
    Bytes zeros(32, 0);
    EXPECT_EQ(c.store("app", zeros.data(), zeros.size()), -EINVAL);
    EXPECT_EQ(c.store("app", old.data(), 0), -EINVAL);
    EXPECT_EQ(vekar_test::find_logs(kDbTag, c.message, ANDROID_LOG_ERROR).size(), 2u);
    EXPECT_EQ(get_file(kPersist + "app" + c.ext), old);
    // A buffer with only its last byte set is stored.
    Bytes last(32, 0);
    last[31] = 1;
    EXPECT_EQ(c.store("app", last.data(), last.size()), 0);
    EXPECT_EQ(get_file(kPersist + "app" + c.ext), last);
  }
}

TEST(Records, ShortRecordReadsAsItsLength) {
  make_db_dirs();
  put_file(kPersist + "app.mac", pattern(10, 3));
  uint8_t buf[16] = {};
  EXPECT_EQ(iar_db_get_image_cmac("app", buf, sizeof(buf)), 10);
  EXPECT_EQ(Bytes(buf, buf + 10), pattern(10, 3));
}

TEST(Records, HashSegmentReadsUpToOneSegment) {
  make_db_dirs();
  Bytes seg = pattern(IAR_SEG_BUF_SIZE + 100, 9);
  ASSERT_EQ(iar_db_store_image_hash_seg("app", seg.data(), seg.size()), 0);
  std::vector<uint8_t> buf(IAR_SEG_BUF_SIZE + 100, 0);
  EXPECT_EQ(iar_db_get_image_hash_seg("app", buf.data()), IAR_SEG_BUF_SIZE);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + IAR_SEG_BUF_SIZE, seg.begin()));
  EXPECT_EQ(buf[IAR_SEG_BUF_SIZE], 0);
}

TEST(Records, PathOf255CharactersIsAcceptedAnd256Refused) {
  make_db_dirs();
  // 27 characters of directory + name + 4 of extension.
  std::string fits(255 - 27 - 4, 'a');
  std::string too_long(256 - 27 - 4, 'a');
  ASSERT_EQ(iar_db_store_image_cmac(fits.c_str(), kCmacA.data(), 16), 0);
  EXPECT_EQ(get_file(kPersist + fits + ".mac"), kCmacA);
  uint8_t buf[16];
  EXPECT_EQ(iar_db_get_image_cmac(fits.c_str(), buf, sizeof(buf)), 16);

  EXPECT_EQ(iar_db_store_image_cmac(too_long.c_str(), kCmacA.data(), 16), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[construct_iar_db_file_name] failed copying iar_db file extension");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[store_image_data] failed constructing iar_db file name ret [-22]");
  EXPECT_EQ(iar_db_get_image_cmac(too_long.c_str(), buf, sizeof(buf)), -EFAULT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[get_image_full_name] failed constructing iar_db file name ret -22");

  std::string name_too_long(256 - 27, 'b');
  EXPECT_EQ(iar_db_store_image_cmac(name_too_long.c_str(), kCmacA.data(), 16), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[construct_iar_db_file_name] failed copying iar_db file name");
  EXPECT_EQ(sorted_listing(kPersist), std::vector<std::string>{fits + ".mac"});
}

TEST(Records, HashFullNameIsTheReadPathAndMustFitTheDestination) {
  char dest[IAR_DB_NAME_SIZE];
  ASSERT_EQ(iar_db_get_hash_full_name(kFw, dest, sizeof(dest)), 0);
  EXPECT_STREQ(dest, "/mnt/vendor/kivnvm/iar_db/tevo1t.hsh");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag,
             "[iar_db_get_hash_full_name] full hash name for tevo1t is /mnt/vendor/kivnvm/iar_db/tevo1t.hsh.\n");
  ASSERT_EQ(iar_db_get_hash_full_name("app", dest, sizeof(dest)), 0);
  EXPECT_STREQ(dest, "/mnt/vendor/persist/iar_db/app.hsh");

  char small[20];
  EXPECT_EQ(iar_db_get_hash_full_name("app", small, sizeof(small)), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[get_image_full_name] file name length (34) is larger than supplied buffer size: 20");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_get_hash_full_name] getting full hash name for app failed, ret: -90.\n");
  // A destination exactly one byte too small is refused too.
  char exact[34];
  EXPECT_EQ(iar_db_get_hash_full_name("app", exact, sizeof(exact)), -EINVAL);
  char enough[35];
  EXPECT_EQ(iar_db_get_hash_full_name("app", enough, sizeof(enough)), 0);
}

TEST(Records, FileSanityComparesTheSize) {
  make_db_dirs();
  put_file(kPersist + "a.hsh", pattern(31, 1));
  put_file(kPersist + "b.hsh", pattern(32, 1));
  EXPECT_EQ(iar_db_check_file_sanity((kPersist + "a.hsh").c_str(), 32), -EFAULT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_check_file_sanity] [/mnt/vendor/persist/iar_db/a.hsh]: expected size: [0x20] actual size: [0x1f]");
  EXPECT_EQ(iar_db_check_file_sanity((kPersist + "b.hsh").c_str(), 32), 0);
  EXPECT_EQ(iar_db_check_file_sanity((kPersist + "c.hsh").c_str(), 32), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_check_file_sanity] stat() file [/mnt/vendor/persist/iar_db/c.hsh] ret [-1] errno [2] [No such file or directory]");
}

TEST(Records, MissingPersistDirectoryIsCreatedWithMode0666) {
  ASSERT_FALSE(exists(kPersist));
  ASSERT_EQ(iar_db_store_image_cmac("app", kCmacA.data(), 16), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[store_image_data] iar db directory does not exist, creating it");
  struct stat st = stat_of(kPersist);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~current_umask());
  EXPECT_EQ(get_file(kPersist + "app.mac"), kCmacA);
}

TEST(Records, NewRecordGetsDatabaseOwnerAndModeRewrittenRecordKeepsItsOwn) {
  make_db_dirs();
  ASSERT_EQ(iar_db_store_image_cmac("app", kCmacA.data(), 16), 0);
  struct stat st = stat_of(kPersist + "app.mac");
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  ASSERT_EQ(chown((kPersist + "app.mac").c_str(), 1234, 4321), 0);
  ASSERT_EQ(chmod((kPersist + "app.mac").c_str(), 0640), 0);
  ASSERT_EQ(iar_db_store_image_cmac("app", kCmacB.data(), 16), 0);
  st = stat_of(kPersist + "app.mac");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(get_file(kPersist + "app.mac"), kCmacB);
  EXPECT_EQ(listing(kPersist), std::vector<std::string>{"app.mac"});
}

TEST(Records, FailedChownStillStores) {
  make_db_dirs();
  WithoutChownCapability no_chown;
  ASSERT_TRUE(no_chown.ok());
  ASSERT_EQ(iar_db_store_image_cmac("app", kCmacA.data(), 16), 0);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[set_file_attributes] failed to chown file /mnt/vendor/persist/iar_db/app.mac ret [-1] errno [1] "
             "[Operation not permitted]");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[store_image_data] failed to set file attributes, will continue anyway. ret: -1");
  EXPECT_EQ(get_file(kPersist + "app.mac"), kCmacA);
  struct stat st = stat_of(kPersist + "app.mac");
  EXPECT_EQ(st.st_uid, 0u);
  // The mode is not changed after a failed chown: it is the creation mode.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~current_umask());
  EXPECT_TRUE(temp_files(kPersist).empty());
}

TEST(Records, OwnerThatCannotBeKeptStillStoresWithTheModeKept) {
  make_db_dirs();
  put_file(kPersist + "app.mac", kCmacA);
  ASSERT_EQ(chown((kPersist + "app.mac").c_str(), 1234, 4321), 0);
  ASSERT_EQ(chmod((kPersist + "app.mac").c_str(), 0604), 0);
  WithoutChownCapability no_chown;
  ASSERT_TRUE(no_chown.ok());
  ASSERT_EQ(iar_db_store_image_cmac("app", kCmacB.data(), 16), 0);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[store_image_data] failed to keep owner and mode of /mnt/vendor/persist/iar_db/app.mac, errno [1] "
             "[Operation not permitted], will continue anyway");
  EXPECT_EQ(get_file(kPersist + "app.mac"), kCmacB);
  EXPECT_EQ(stat_of(kPersist + "app.mac").st_mode & 07777, 0604u);
}

TEST(Records, FullPartitionFailsTheStoreAndKeepsTheOldRecord) {
  ASSERT_EQ(emu::sandbox::limit_partition(emu::sandbox::Partition::Persist, 64 * 1024), 0);
  make_db_dirs();
  Bytes old_hash = pattern(32, 1);
  Bytes new_hash = pattern(32, 2);
  ASSERT_EQ(iar_db_store_image_hash("app", old_hash.data(), 32, true), 0);
  fill_partition("/mnt/vendor/persist");

  int ret = iar_db_store_image_hash("app", new_hash.data(), 32, true);
  EXPECT_LT(ret, 0);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[store_image_data] /mnt/vendor/persist/iar_db/app.hsh: failed to write 32 bytes, bytes written 0");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_store_image_hash] storing hash for app failed ret [-14]");
  uint8_t buf[32];
  EXPECT_EQ(iar_db_get_image_hash("app", buf, sizeof(buf)), 32);
  EXPECT_EQ(Bytes(buf, buf + 32), old_hash);
  // A new record fails the same way and leaves nothing behind.
  EXPECT_LT(iar_db_store_image_cmac("other", kCmacA.data(), 16), 0);
  EXPECT_EQ(listing(kPersist), std::vector<std::string>{"app.hsh"});
}

TEST(Records, FailedRenameLeavesTheRecordAndNoTemporaryFile) {
  make_db_dirs();
  // A directory in the record's place: the rename over it fails.
  ASSERT_EQ(mkdir((kPersist + "app.mac").c_str(), 0755), 0);
  EXPECT_EQ(iar_db_store_image_cmac("app", kCmacA.data(), 16), -EISDIR);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[store_image_data] rename of /mnt/vendor/persist/iar_db/app.mac failed, errno [21] [Is a directory]");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_store_image_cmac] storing cmac for app failed ret [-21]");
  EXPECT_EQ(listing(kPersist), std::vector<std::string>{"app.mac"});
}

TEST(Records, StoreInternalsWriteExactlyTheBytes) {
  make_db_dirs();
  // Any byte string is stored as it is, with no header.
  Bytes odd = bytes_of({0, 0, 0, 7, 0});
  ASSERT_EQ(vekar::store_image_data("app", odd.data(), odd.size(), vekar::IAR_DB_FILE_SIG_NEW), 0);
  EXPECT_EQ(get_file(kPersist + "app.sig.new"), odd);
}

}  // namespace
