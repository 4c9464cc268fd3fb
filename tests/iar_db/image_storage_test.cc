// Copies of firmware files and app images, the firmware copy, and the listing
// of pending hash segments.
#include <gtest/gtest.h>
#include <stdio.h>

#include "iar_db/image_storage.h"
#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;

// Drives the storage routines against real directories: tests place source files under kImages,
// call a store routine, and inspect the copies in kPersist, where a false last argument adds
// ".new" to mark a copy as pending. Failure cases also check that older copies survive. The
// chunked copy loop is tested alone on in-memory streams, firmware reads use kKivNvm, and the
// segment listing scans kPersist for ".hsg" names. This helper requires owner and group 1000 and
// permission bits of exactly 0666, so a mode narrowed by the umask fails.
void expect_new_db_file(const std::string& path) {
  struct stat st = stat_of(path);
  EXPECT_EQ(st.st_uid, 1000u) << path;
  EXPECT_EQ(st.st_gid, 1000u) << path;
  EXPECT_EQ(st.st_mode & 07777, 0666u) << path;
}

TEST(FirmwareImages, PendingCopiesOfEveryFileOfTheFirmware) {
  put_file(kImages + "tevo1t.b01", pattern(5000, 1));
  put_file(kImages + "tevo1t.mdt", pattern(300, 2));
  // Neither this file nor the next may be copied: "tevo2t" differs from "tevo1t" only in its fifth
  // character, so a match on a shorter prefix would let it in.
  put_file(kImages + "macch1t.sig", pattern(100, 3));
  put_file(kImages + "tevo2t.b01", pattern(100, 4));
  ASSERT_EQ(iar_db_store_firmware_images(kFw, false), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag,
             "[iar_db_store_firmware_images] /mnt/vendor/persist/iar_db/ directory does not exist, creating it");
  EXPECT_EQ(sorted_listing(kPersist), (std::vector<std::string>{"tevo1t.b01.new", "tevo1t.mdt.new"}));
  EXPECT_EQ(get_file(kPersist + "tevo1t.b01.new"), pattern(5000, 1));
  EXPECT_EQ(get_file(kPersist + "tevo1t.mdt.new"), pattern(300, 2));
  expect_new_db_file(kPersist + "tevo1t.b01.new");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[filtered_copy_files] copying tevo1t.b01");

  // Storing as current writes beside the pending copies and does not consume them, so both sets
  // exist afterwards.
  ASSERT_EQ(iar_db_store_firmware_images(kFw, true), 0);
  EXPECT_EQ(sorted_listing(kPersist),
            (std::vector<std::string>{"tevo1t.b01", "tevo1t.b01.new", "tevo1t.mdt", "tevo1t.mdt.new"}));
  EXPECT_EQ(get_file(kPersist + "tevo1t.b01"), pattern(5000, 1));
}

TEST(FirmwareImages, OnlyTheFirstSixCharactersOfTheNameMatch) {
  put_file(kImages + "tevo1t.b01", pattern(50, 1));
  // The name is cut to "tevo1t" for matching, and the copy takes the source file's name, so "XYZ"
  // appears nowhere in the result.
  ASSERT_EQ(iar_db_store_firmware_images("tevo1tXYZ", true), 0);
  EXPECT_EQ(listing(kPersist), std::vector<std::string>{"tevo1t.b01"});
}

TEST(FirmwareImages, NameShorterThanSixIsRefusedBeforeAnything) {
  put_file(kImages + "tevo1t.b01", pattern(50, 1));
  EXPECT_EQ(iar_db_store_firmware_images("tevo1", true), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_store_firmware_images] len of tevo1 (5) is different than expected (6)");
  // The length check comes before the directory is created, so a refused name leaves no trace on
  // disk.
  EXPECT_FALSE(exists(kPersist));
}

TEST(FirmwareImages, NoMatchingFileStoresNothing) {
  put_file(kImages + "other.b01", pattern(50, 1));
  // Finding no match counts as success. The listing below is also empty for an absent directory,
  // so it shows only that no file was stored.
  EXPECT_EQ(iar_db_store_firmware_images(kFw, true), 0);
  EXPECT_TRUE(listing(kPersist).empty());
}

TEST(FirmwareImages, EmptySourceEndsTheWalkAndEarlierCopiesStay) {
  const std::vector<std::string> files = {"tevo1t.a", "tevo1t.b", "tevo1t.c", "tevo1t.d"};
  // The last letter seeds the pattern, giving each file its own content. Several files make it
  // likely that some come before the empty one in directory order and some after.
  for (auto& f : files) put_file(kImages + f, pattern(64, static_cast<uint8_t>(f.back())));
  put_file(kImages + "tevo1t.empty", {});
  // The old pending copy of the empty file must survive the failed copy.
  make_db_dirs();
  put_file(kPersist + "tevo1t.empty.new", pattern(10, 9));

  EXPECT_EQ(iar_db_store_firmware_images(kFw, false), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[filtered_copy_files] getting file size of /vendor/firmware_mnt/image/tevo1t.empty failed");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_store_firmware_images] failed to filter-copy tevo fw files (tevo1t.*) to iar_db ret [-22]");
  // Both descriptors must be released on the failure path too; the destination was already open
  // when the size check failed.
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[filtered_copy_files] exit: closed src file /vendor/firmware_mnt/image/tevo1t.empty");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag,
             "[filtered_copy_files] exit: closed dst file /mnt/vendor/persist/iar_db/tevo1t.empty.new");

  // The walk goes in directory order: what came before the empty file is copied.
  bool before = true;
  // Directory order is not predictable, so the expectation is derived from it. Nothing changes
  // kImages after the walk, so listing it again gives the same order. If that were c, empty, a,
  // then c.new must exist and a.new must not.
  for (auto& entry : listing(kImages)) {
    if (entry == "tevo1t.empty") {
      before = false;
      continue;
    }
    EXPECT_EQ(exists(kPersist + entry + ".new"), before) << entry;
  }
  EXPECT_EQ(get_file(kPersist + "tevo1t.empty.new"), pattern(10, 9));
  // The replacement begun for the empty file must be removed as well, not just kept from
  // overwriting the old copy.
  EXPECT_TRUE(temp_files(kPersist).empty());
}

TEST(AppImage, CopiedAsCurrentOrPending) {
  put_file(kImages + "app1.sig", pattern(700, 1));
  // A null directory selects kImages as the source.
  ASSERT_EQ(iar_db_store_app_image("app1", nullptr, true), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[iar_db_store_app_image] src: /vendor/firmware_mnt/image/app1.sig");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[iar_db_store_app_image] iar db directory does not exist, creating it");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[iar_db_store_app_image] dst: /mnt/vendor/persist/iar_db/app1.sig");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[iar_db_store_app_image] set file attrib [app1]");
  EXPECT_EQ(get_file(kPersist + "app1.sig"), pattern(700, 1));
  expect_new_db_file(kPersist + "app1.sig");

  ASSERT_EQ(mkdir("/data", 0755) == 0 || errno == EEXIST, true);
  // Different length and content from the copy in kImages, so the check below proves that the
  // directory argument was used.
  put_file("/data/app1.sig", pattern(900, 2));
  ASSERT_EQ(iar_db_store_app_image("app1", "/data/", false), 0);
  EXPECT_EQ(get_file(kPersist + "app1.sig.new"), pattern(900, 2));
  EXPECT_EQ(sorted_listing(kPersist), (std::vector<std::string>{"app1.sig", "app1.sig.new"}));
}

TEST(AppImage, MissingSourceFailsBeforeAnyDestinationIsOpened) {
  EXPECT_EQ(iar_db_store_app_image("absent", nullptr, true), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_store_app_image] failed to open file /vendor/firmware_mnt/image/absent.sig errno [2] [No such file "
             "or directory]");
  // The source is opened before the database directory is created, so a missing image changes
  // nothing on disk.
  EXPECT_FALSE(exists(kPersist));
}

TEST(AppImage, EmptySourceKeepsTheOldCopy) {
  put_file(kImages + "app1.sig", {});
  make_db_dirs();
  put_file(kPersist + "app1.sig", pattern(40, 1));
  EXPECT_EQ(iar_db_store_app_image("app1", nullptr, true), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_store_app_image] getting file size failed");
  EXPECT_EQ(get_file(kPersist + "app1.sig"), pattern(40, 1));
  // The exact listing also rules out a leftover temporary file or a stray pending copy.
  EXPECT_EQ(listing(kPersist), std::vector<std::string>{"app1.sig"});
}

TEST(AppImage, TenThousandBytesAreCopiedWhole) {
  put_file(kImages + "big.sig", pattern(10000, 5));
  ASSERT_EQ(iar_db_store_app_image("big", nullptr, true), 0);
  EXPECT_EQ(get_file(kPersist + "big.sig"), pattern(10000, 5));
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[copy_files] wrote total 10000 bytes");
}

// Streams that record the size of every read and write.
struct Recorder {
  Bytes data;
  // Read position only; writes append to data and leave it alone.
  size_t pos = 0;
  std::vector<size_t> ops;
};

// Writes are unbuffered, so that each fwrite reaches the recorder as it is.
FILE* recording_stream(Recorder* r, const char* mode) {
  // The seek and close hooks stay null, so fclose does not touch the recorder. The caller owns it
  // and must keep it alive until the stream is closed.
  cookie_io_functions_t io = {};
  io.read = [](void* c, char* buf, size_t n) -> ssize_t {
    auto* r = static_cast<Recorder*>(c);
    // Once the data is used up k is 0, which stdio takes as end of file.
    size_t k = std::min(n, r->data.size() - r->pos);
    memcpy(buf, r->data.data() + r->pos, k);
    r->pos += k;
    r->ops.push_back(k);
    return static_cast<ssize_t>(k);
  };
  io.write = [](void* c, const char* buf, size_t n) -> ssize_t {
    auto* r = static_cast<Recorder*>(c);
    r->data.insert(r->data.end(), buf, buf + n);
    r->ops.push_back(n);
    return static_cast<ssize_t>(n);
  };
  FILE* f = fopencookie(r, mode, io);
  // Read streams keep their buffering, so their ops hold the sizes stdio asked for, not those of
  // the fread calls.
  if (mode[0] == 'w') setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

TEST(CopyFiles, CopiesInChunksOf4096) {
  Recorder in;
  in.data = pattern(10000, 3);
  Recorder out;
  FILE* src = recording_stream(&in, "r");
  FILE* dst = recording_stream(&out, "w");
  EXPECT_EQ(vekar::copy_files(&src, &dst, 10000), 0);
  // Two full chunks make 8192 bytes, and the remaining 1808 go out as one short write.
  EXPECT_EQ(out.ops, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(out.data, in.data);

  // A source shorter than the count is a short read.
  Recorder short_in;
  short_in.data = pattern(100, 1);
  FILE* src2 = recording_stream(&short_in, "r");
  EXPECT_EQ(vekar::copy_files(&src2, &dst, 200), -EFAULT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[copy_files] failed to read 200 bytes, bytes read 100");

  FILE* null_stream = nullptr;
  // The streams are passed by address, so there are two ways to be null: the stream pointed to,
  // and the pointer itself.
  EXPECT_EQ(vekar::copy_files(&src, &null_stream, 10), -EINVAL);
  EXPECT_EQ(vekar::copy_files(nullptr, &dst, 10), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[copy_files] invalid parameters");
  // copy_files leaves its streams open on success and on failure, so closing them is the caller's
  // job.
  fclose(src);
  fclose(src2);
  fclose(dst);
}

TEST(FirmwareCopy, SizeAndImageAreReadFromTheKivNvmDirectory) {
  make_db_dirs();
  put_file(kPersist + "tevo1t.b01", pattern(3000, 1));
  // The copy in kPersist is not consulted, and an absent firmware file gives size 0, whereas
  // reading the image gives -ENOENT.
  EXPECT_EQ(iar_db_get_firmware_size(kFw), 0);
  put_file(kKivNvm + "tevo1t.b01", pattern(2000, 2));
  EXPECT_EQ(iar_db_get_firmware_size(kFw), 2000);
  Bytes buf(4000, 0);
  // The return value is the number of bytes read, not the buffer's size, so a larger buffer is
  // accepted.
  EXPECT_EQ(iar_db_get_firmware_image(kFw, buf.data(), buf.size()), 2000);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 2000, pattern(2000, 2).begin()));
  // Unlike the store routine, this one does not cut the name to six characters: "tevo1tx" fails
  // although tevo1t.b01 exists.
  EXPECT_EQ(iar_db_get_firmware_image("tevo1tx", buf.data(), buf.size()), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_get_firmware_image] getting fw image for tevo1tx failed ret [-2]");
}

class HashSegmentNames : public ::testing::Test {
 protected:
  void SetUp() override { make_db_dirs(); }
  std::vector<std::string> names_in(const std::vector<char>& buf, size_t entry, uint32_t count) {
    std::vector<std::string> out;
    // Names sit at fixed steps of entry bytes, each ended by a NUL: with 256-byte entries the
    // second starts at offset 256.
    for (uint32_t i = 0; i < count; ++i) out.emplace_back(&buf[i * entry]);
    return out;
  }
};

TEST_F(HashSegmentNames, ListsOnlyHsgRecordsInDirectoryOrder) {
  // Near misses: another suffix, ".hsg" not at the end, nothing before the suffix, and a temporary
  // file's name.
  for (const char* f : {"a.hsg", "b.hsh", "ab.hsg", "x.hsg.old", ".hsg", ".a.hsg.Xy12zz.tmp"}) {
    put_file(kPersist + f, pattern(8, 1));
  }
  // Filled with 'z' so that a terminator the routine failed to write would show up as a longer
  // name.
  std::vector<char> buf(5 * 256, 'z');
  uint32_t count = 99;
  ASSERT_EQ(iar_db_get_hash_segment_files_names(buf.data(), 5, 256, &count), 0);
  // This must stop the test on failure, because names_in uses count to index the buffer.
  ASSERT_EQ(count, 2u);
  std::vector<std::string> expected;
  for (auto& e : listing(kPersist)) {
    if (e == "a.hsg" || e == "ab.hsg") expected.push_back(e.substr(0, e.size() - 4));
  }
  EXPECT_EQ(names_in(buf, 256, count), expected);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[iar_db_get_hash_segment_files_names] [ab.hsg -> ab]");
}

TEST_F(HashSegmentNames, NamesAsLongAsAnEntryAreSkipped) {
  put_file(kPersist + "abcdefghijk.hsg", pattern(8, 1));  // 15 characters
  put_file(kPersist + "abcdefghijkl.hsg", pattern(8, 1));  // 16 characters
  std::vector<char> buf(5 * 16, 0);
  uint32_t count = 0;
  // The limit applies to the whole file name with its suffix: 15 characters and a NUL fill 16
  // bytes, while 16 do not fit, even though the stem "abcdefghijkl" alone would.
  ASSERT_EQ(iar_db_get_hash_segment_files_names(buf.data(), 5, 16, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(&buf[0], "abcdefghijk");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag,
             "[iar_db_get_hash_segment_files_names] file name: abcdefghijkl.hsg too long, skiping this file");
}

TEST_F(HashSegmentNames, StopsAtTheMaximum) {
  for (const char* f : {"a1.hsg", "a2.hsg", "a3.hsg", "a4.hsg", "a5.hsg"}) put_file(kPersist + f, pattern(8, 1));
  std::vector<char> buf(2 * 256, 0);
  uint32_t count = 0;
  // Reaching the maximum is success, not an error. Which two names are returned depends on
  // directory order, so only the count is checked.
  ASSERT_EQ(iar_db_get_hash_segment_files_names(buf.data(), 2, 256, &count), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(iar_db_get_hash_segment_files_names(buf.data(), 0, 256, &count), 0);
  EXPECT_EQ(count, 0u);
}

// Outside the fixture on purpose, since its SetUp would create the directory. On this failure the
// count is left unwritten, so callers must check the return value before using it.
TEST(HashSegmentNamesMissing, MissingDirectoryLeavesTheCount) {
  char buf[256];
  uint32_t count = 77;
  EXPECT_EQ(iar_db_get_hash_segment_files_names(buf, 1, 256, &count), -EINVAL);
  EXPECT_EQ(count, 77u);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_get_hash_segment_files_names] failed opening directory /mnt/vendor/persist/iar_db/");
}

}  // namespace
