// Per-image records: where they are written and read, refusals, sizes, file
// attributes and the whole-file replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "iar_db/records.h"
#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;

// The two values differ in every byte (0x11 against 0x81 in the first), so a read shows which copy
// of a record it came from. Neither is all zeros, a content the store functions refuse.
const Bytes kCmacA = pattern(16, 0x10);
const Bytes kCmacB = pattern(16, 0x80);

// A firmware record has two homes: a store writes it to the persist directory, while a read looks
// in the kivnvm directory. iar_db_copy_iar_db carries it from the first to the second, so the test
// walks through store, failed read, read of an older copy, move, and read of the new copy.
TEST(Records, FirmwareCmacIsWrittenToPersistAndReadFromKivNvmOnlyAfterTheMove) {
  make_db_dirs();
  ASSERT_EQ(iar_db_store_image_cmac(kFw, kCmacA.data(), 16), 0);
  EXPECT_EQ(get_file(kPersist + "tevo1t.mac"), kCmacA);
  EXPECT_FALSE(exists(kKivNvm + "tevo1t.mac"));

  uint8_t buf[16] = {};
  // The record just stored does not help the reader, which has no fallback to the persist
  // directory. The result is the negated errno, the -2 that the second message prints.
  EXPECT_EQ(iar_db_get_image_cmac(kFw, buf, sizeof(buf)), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[get_image_data] stat() file [/mnt/vendor/kivnvm/iar_db/tevo1t.mac] ret [-1] errno [2] [No such file "
             "or directory]");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_get_image_cmac] getting cmac for tevo1t failed ret [-2]");

  // An older record in the read location is what readers see until the move.
  put_file(kKivNvm + "tevo1t.mac", kCmacB);
  // Success returns the number of bytes read, not 0, so 16 here stands for a whole CMAC.
  EXPECT_EQ(iar_db_get_image_cmac(kFw, buf, sizeof(buf)), 16);
  EXPECT_EQ(Bytes(buf, buf + 16), kCmacB);

  // The move has to replace the older kCmacB already in the read location and then remove its
  // source in persist. The three checks below cover both halves.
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
  // Comparing the whole listing also shows that no temporary file was left beside the two records.
  // It is sorted because readdir promises no order.
  EXPECT_EQ(sorted_listing(kPersist), (std::vector<std::string>{"macch1t.mac", "sampleapp1.mac"}));
  EXPECT_TRUE(listing(kKivNvm).empty());
}

TEST(Records, HashGoesToCurrentOrPendingRecord) {
  make_db_dirs();
  Bytes current = pattern(32, 1);
  Bytes pending = pattern(32, 2);
  // The last argument picks the record: true writes app.hsh, false writes app.hsh.new. The read
  // below takes only the first, so a pending hash does not affect readers.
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
  // A plain function pointer is enough because the lambdas in the table capture nothing. They give
  // the three store functions one signature; the hash one fixes its extra argument to true, which
  // matches the .hsh extension that the test looks at.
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
    // A size of 0 is refused like a buffer of zeros, even though the data pointed to is not zero.
    // It logs the same message, which is why two entries are expected below. Each kind has its own
    // message text, so the count does not add up across the cases.
    EXPECT_EQ(c.store("app", old.data(), 0), -EINVAL);
    EXPECT_EQ(vekar_test::find_logs(kDbTag, c.message, ANDROID_LOG_ERROR).size(), 2u);
    EXPECT_EQ(get_file(kPersist + "app" + c.ext), old);
    // A buffer with only its last byte set is stored.
    Bytes last(32, 0);
    // The zero check has to scan the full length: one that stopped after 31 of the 32 bytes would
    // refuse this buffer.
    last[31] = 1;
    EXPECT_EQ(c.store("app", last.data(), last.size()), 0);
    EXPECT_EQ(get_file(kPersist + "app" + c.ext), last);
  }
}

// A CMAC must be exactly 16 bytes and a hash exactly 32, a hash segment may have 1 to
// IAR_SEG_BUF_SIZE bytes, and a firmware copy may be as long as the size its caller passes. The
// table puts sizes on and just beyond these limits.
TEST(Records, RecordWhoseSizeIsNotItsFormatsIsRefusedAsDamaged) {
  struct Case {
    const char* file;
    size_t size;
    bool good;
    std::function<int(uint8_t*)> read;  // into a buffer of 8192 + 100 bytes
  };
  auto cmac = [](uint8_t* b) { return iar_db_get_image_cmac("app", b, 16); };
  auto hash = [](uint8_t* b) { return iar_db_get_image_hash("app", b, 32); };
  auto seg = [](uint8_t* b) { return iar_db_get_image_hash_seg("app", b); };
  // The limit here is the 3000 passed in, not the real size of the buffer, so a file of 3001 bytes
  // is refused although it would fit.
  auto fw = [](uint8_t* b) { return iar_db_get_firmware_image(kFw, b, 3000); };
  const Case cases[] = {
      {"app.mac", 16, true, cmac},
      {"app.mac", 10, false, cmac},
      {"app.mac", 17, false, cmac},
      {"app.mac", 0, false, cmac},
      {"app.hsh", 32, true, hash},
      {"app.hsh", 31, false, hash},
      {"app.hsh", 33, false, hash},
      {"app.hsg", 1, true, seg},
      {"app.hsg", IAR_SEG_BUF_SIZE, true, seg},
      {"app.hsg", IAR_SEG_BUF_SIZE + 1, false, seg},
      {"app.hsg", 0, false, seg},
      {"tevo1t.b01", 3000, true, fw},
      {"tevo1t.b01", 1, true, fw},
      {"tevo1t.b01", 3001, false, fw},
  };
  make_db_dirs();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.size) + " bytes");
    const std::string dir = std::string(c.file) == "tevo1t.b01" ? kKivNvm : kPersist;
    put_file(dir + c.file, pattern(c.size, 4));
    // The 100 spare bytes keep buf[c.size] inside the vector even for the longest good record, and
    // leave room for an overlong read to show up as changed filler.
    std::vector<uint8_t> buf(IAR_SEG_BUF_SIZE + 100, 0xEE);
    // Cases with the same file log similar lines, so the log is emptied to tie the expected
    // message to this case.
    vekar_platform::log_clear();
    int ret = c.read(buf.data());
    if (c.good) {
      EXPECT_EQ(ret, static_cast<int>(c.size));
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.size, pattern(c.size, 4).begin()));
      // The byte just after the record must still be filler: a 16-byte CMAC may change buf[0] to
      // buf[15] but not buf[16].
      EXPECT_EQ(buf[c.size], 0xEE);
    } else {
      EXPECT_EQ(ret, -EFAULT);
      // A refused record must leave the caller's buffer wholly untouched, so the size has to be
      // judged before any byte is delivered.
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
      char line[200];
      snprintf(line, sizeof(line),
               "[get_image_data] %s%s: size [0x%zx] is not that of its record, refusing it as damaged", dir.c_str(),
               c.file, c.size);
      EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, line);
    }
    unlink((dir + c.file).c_str());
  }
  put_file(kPersist + "app.mac", pattern(10, 3));
  uint8_t buf[16];
  EXPECT_EQ(iar_db_get_image_cmac("app", buf, sizeof(buf)), -EFAULT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_get_image_cmac] getting cmac for app failed ret [-14]");
}

// The link's target has the right size of 32 bytes, so a check that followed the link would return
// 0. The -EFAULT shows that the link itself is what gets judged.
TEST(Records, LinkInTheFirmwareHashsPlaceIsNotSane) {
  make_db_dirs();
  put_file("/mnt/vendor/kivnvm/outside", pattern(32, 1));
  ASSERT_EQ(symlink("/mnt/vendor/kivnvm/outside", (kKivNvm + "tevo1t.hsh").c_str()), 0);
  EXPECT_EQ(iar_db_check_file_sanity((kKivNvm + "tevo1t.hsh").c_str(), 32), -EFAULT);
}

TEST(Records, PathOf255CharactersIsAcceptedAnd256Refused) {
  make_db_dirs();
  // 27 characters of directory + name + 4 of extension.
  std::string fits(255 - 27 - 4, 'a');
  // With 225 letters, directory and name take 252 characters and still fit, and only the 4 of the
  // extension bring the path to 256. That is why the message below speaks of the extension.
  std::string too_long(256 - 27 - 4, 'a');
  ASSERT_EQ(iar_db_store_image_cmac(fits.c_str(), kCmacA.data(), 16), 0);
  EXPECT_EQ(get_file(kPersist + fits + ".mac"), kCmacA);
  uint8_t buf[16];
  EXPECT_EQ(iar_db_get_image_cmac(fits.c_str(), buf, sizeof(buf)), 16);

  EXPECT_EQ(iar_db_store_image_cmac(too_long.c_str(), kCmacA.data(), 16), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[construct_iar_db_file_name] failed copying iar_db file extension");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[store_image_data] failed constructing iar_db file name ret [-22]");
  // The same name gives -EINVAL when storing but -EFAULT when reading. The -22 from building the
  // path appears only in the reader's log line.
  EXPECT_EQ(iar_db_get_image_cmac(too_long.c_str(), buf, sizeof(buf)), -EFAULT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[get_image_full_name] failed constructing iar_db file name ret -22");

  // With 229 letters, directory and name alone reach 256 characters, so the failure comes one step
  // earlier, at the name.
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

  // The full path has 27 + 3 + 4 = 34 characters, the length in the message. The caller gets
  // -EINVAL, while the second message carries a different code, -90.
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

// Read, write and search for owner and group and nothing for others, also
// for a daemon that runs under umask 0.
TEST(Records, MissingPersistDirectoryIsCreatedForOwnerAndGroupOnly) {
  ASSERT_FALSE(exists(kPersist));
  // With nothing masked out, the mode found below is the one the code asked for. Under a umask
  // such as 022, a directory requested as 0777 would already have lost bits.
  umask(0);
  ASSERT_EQ(iar_db_store_image_cmac("app", kCmacA.data(), 16), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[store_image_data] iar db directory does not exist, creating it");
  struct stat st = stat_of(kPersist);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(get_file(kPersist + "app.mac"), kCmacA);
}

TEST(Records, FailedChownStillStores) {
  make_db_dirs();
  // The capability is missing only on this thread and only until the object goes out of scope, so
  // the store must be called from here.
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
  // Giving the file to another owner needs the capability itself, so this must come before
  // no_chown is constructed.
  ASSERT_EQ(chown((kPersist + "app.mac").c_str(), 1234, 4321), 0);
  ASSERT_EQ(chmod((kPersist + "app.mac").c_str(), 0604), 0);
  WithoutChownCapability no_chown;
  ASSERT_TRUE(no_chown.ok());
  ASSERT_EQ(iar_db_store_image_cmac("app", kCmacB.data(), 16), 0);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[store_image_data] failed to keep owner and mode of /mnt/vendor/persist/iar_db/app.mac, errno [1] "
             "[Operation not permitted], will continue anyway");
  EXPECT_EQ(get_file(kPersist + "app.mac"), kCmacB);
  // Owner and mode are carried over separately: losing the first does not lose the second. This
  // differs from a first store, where no earlier record exists to take a mode from.
  EXPECT_EQ(stat_of(kPersist + "app.mac").st_mode & 07777, 0604u);
}

TEST(Records, StoreInternalsWriteExactlyTheBytes) {
  make_db_dirs();
  // Any byte string is stored as it is, with no header.
  Bytes odd = bytes_of({0, 0, 0, 7, 0});
  ASSERT_EQ(vekar::store_image_data("app", odd.data(), odd.size(), vekar::IAR_DB_FILE_SIG_NEW), 0);
  EXPECT_EQ(get_file(kPersist + "app.sig.new"), odd);
}

}  // namespace
