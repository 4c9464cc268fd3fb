// Whatever sits at a record's path, a reader takes only a regular file of the
// database itself: a link (to a file or device outside it) or a FIFO in a
// record's place is refused, never followed or waited on. A table of readers x
// things in a record's place.
#include <gtest/gtest.h>

#include <functional>

#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;

struct Reader {
  const char* what;
  std::string path;                          // the record it reads
  std::function<int(uint8_t* buf)> read;     // into a buffer of 8192 bytes
};

std::vector<Reader> readers() {
  return {
      {"cmac", kPersist + "app.mac", [](uint8_t* b) { return iar_db_get_image_cmac("app", b, 16); }},
      {"hash", kPersist + "app.hsh", [](uint8_t* b) { return iar_db_get_image_hash("app", b, 32); }},
      {"hash seg", kPersist + "app.hsg", [](uint8_t* b) { return iar_db_get_image_hash_seg("app", b); }},
      {"firmware copy", kKivNvm + "tevo1t.b01",
       [](uint8_t* b) { return iar_db_get_firmware_image(kFw, b, IAR_SEG_BUF_SIZE); }},
      {"state file", kStateFile, [](uint8_t* b) { return iar_db_get_iar_state(reinterpret_cast<int32_t*>(b)); }},
      {"file sanity", kKivNvm + "tevo1t.hsh",
       [](uint8_t*) { return iar_db_check_file_sanity((kKivNvm + "tevo1t.hsh").c_str(), 32); }},
  };
}

struct Intruder {
  const char* what;
  // Puts the intruder at path; returns a descriptor to close afterwards, or -1.
  std::function<int(const std::string& path)> place;
};

// Bytes that would pass for a record of any of the readers' kinds.
const Bytes kPlausible = pattern(32, 0x21);

std::vector<Intruder> intruders() {
  return {
      {"link to a file outside the database",
       [](const std::string& path) {
         put_file("/mnt/vendor/persist/outside", kPlausible);
         EXPECT_EQ(symlink("/mnt/vendor/persist/outside", path.c_str()), 0);
         return -1;
       }},
      {"link to a file of all zeros",
       [](const std::string& path) {
         put_file("/mnt/vendor/persist/zeros", Bytes(32, 0));
         EXPECT_EQ(symlink("/mnt/vendor/persist/zeros", path.c_str()), 0);
         return -1;
       }},
      // A FIFO whose writer has put plausible bytes in it and stays open, so
      // that a reader that follows it neither blocks nor fails.
      {"FIFO",
       [](const std::string& path) {
         EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
         int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
         EXPECT_GE(fd, 0);
         EXPECT_EQ(write(fd, kPlausible.data(), kPlausible.size()), static_cast<ssize_t>(kPlausible.size()));
         return fd;
       }},
  };
}

TEST(HostileRecords, AreRefusedByEveryReader) {
  for (const Reader& r : readers()) {
    for (const Intruder& in : intruders()) {
      SCOPED_TRACE(std::string(r.what) + " / " + in.what);
      make_db_dirs();
      int keep = in.place(r.path);
      std::vector<uint8_t> buf(IAR_SEG_BUF_SIZE, 0xEE);
      int ret = r.read(buf.data());
      EXPECT_LT(ret, 0);
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xEE; }));
      if (keep >= 0) close(keep);
      unlink(r.path.c_str());
    }
  }
}

TEST(HostileRecords, ALinkIsRefusedWithTheOpenFailureAFifoAsNotARegularFile) {
  make_db_dirs();
  put_file("/mnt/vendor/persist/outside", kPlausible);
  ASSERT_EQ(symlink("/mnt/vendor/persist/outside", (kPersist + "app.mac").c_str()), 0);
  uint8_t buf[16];
  EXPECT_EQ(iar_db_get_image_cmac("app", buf, sizeof(buf)), -ELOOP);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[get_image_data] failed to open file [/mnt/vendor/persist/iar_db/app.mac] errno [40] [Too many levels "
             "of symbolic links]");
  ASSERT_EQ(mkfifo(kStateFile.c_str(), 0666), 0);
  int32_t state = 0;
  EXPECT_EQ(iar_db_get_iar_state(&state), -EFAULT);
  EXPECT_EQ(vekar_test::count_logs_containing(
                "[iar_db_get_iar_state] /mnt/vendor/kivnvm/iar_db/iar_state.bin is not a regular file"),
            1u);
}

}  // namespace
