// Image names become file names: names that would leave the database
// directory, or name the directory itself, are refused by every operation
// that takes one, before anything is created, opened or listed.
#include <gtest/gtest.h>

#include <functional>

#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;

// Pairs routine names with calls whose image name is the one argument left open, so that one loop
// can try a table of hostile names on them. The first test plants files that such names would
// reach, runs the table, then checks that nothing was created and the planted x.mac is unchanged.
// The second test passes null pointers directly, without the table. The routine field must be
// spelled as the log prints it, because the expected message is built from it.
struct NamedOp {
  const char* routine;
  std::function<int(const char*)> call;
};

std::vector<NamedOp> operations() {
  // Static, so that the captureless lambdas can name it and it still exists when the returned
  // functions run. The nonzero first byte keeps the data from being all zeros.
  static uint8_t data[IAR_SEG_BUF_SIZE];
  data[0] = 1;
  return {
      {"iar_db_store_image_cmac", [](const char* n) { return iar_db_store_image_cmac(n, data, 16); }},
      {"iar_db_store_image_hash", [](const char* n) { return iar_db_store_image_hash(n, data, 32, true); }},
      {"iar_db_store_image_hash", [](const char* n) { return iar_db_store_image_hash(n, data, 32, false); }},
      {"iar_db_store_image_hash_seg", [](const char* n) { return iar_db_store_image_hash_seg(n, data, 64); }},
      {"iar_db_get_image_cmac", [](const char* n) { return iar_db_get_image_cmac(n, data, 16); }},
      {"iar_db_get_image_hash", [](const char* n) { return iar_db_get_image_hash(n, data, 32); }},
      {"iar_db_get_image_hash_seg", [](const char* n) { return iar_db_get_image_hash_seg(n, data); }},
      {"iar_db_get_hash_full_name",
       [](const char* n) {
         char dest[IAR_DB_NAME_SIZE];
         return iar_db_get_hash_full_name(n, dest, sizeof(dest));
       }},
      {"iar_db_store_firmware_images", [](const char* n) { return iar_db_store_firmware_images(n, true); }},
      {"iar_db_store_app_image", [](const char* n) { return iar_db_store_app_image(n, nullptr, true); }},
      {"iar_db_store_app_image", [](const char* n) { return iar_db_store_app_image(n, kImages.c_str(), false); }},
      {"iar_db_get_firmware_size", [](const char* n) { return iar_db_get_firmware_size(n); }},
      {"iar_db_get_firmware_image", [](const char* n) { return iar_db_get_firmware_image(n, data, 16); }},
  };
}

TEST(HostileNames, AreRefusedByEveryOperationThatTakesAName) {
  // Files that a hostile name would reach if it were used.
  put_file("/mnt/vendor/persist/x.mac", pattern(16, 1));
  put_file("/mnt/vendor/persist/x.sig", pattern(16, 1));
  // App images are read from here as name plus ".sig": "." would give "..sig", an empty name
  // ".sig", and "/x" a doubled slash that still resolves to x.sig.
  put_file(kImages + "x.sig", pattern(100, 1));
  put_file(kImages + "..sig", pattern(100, 1));
  put_file(kImages + ".sig", pattern(100, 1));
  // From /mnt/vendor/persist/iar_db/, "../x" leads to x.mac one level up; the five "../" steps end
  // at the root, and so at /tmp/tevo1t.mac.
  const char* names[] = {"../x", "a/b", ".", "..", "", "../../../../../tmp/tevo1t", "tevo1t/../x", "/x"};
  for (const auto& op : operations()) {
    for (const char* name : names) {
      SCOPED_TRACE(std::string(op.routine) + " \"" + name + "\"");
      // Some routines appear twice in the table and log the same text for the same name, so an
      // entry left from an earlier call could satisfy the check below.
      vekar_platform::log_clear();
      EXPECT_EQ(op.call(name), -EINVAL);
      EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
                 std::string("[") + op.routine + "] invalid image name [" + name +
                     "], refusing to use it as a file name");
    }
  }
  // Nothing was created: not the database directory, nor anything beside it.
  EXPECT_FALSE(exists(kPersist));
  EXPECT_FALSE(exists(kKivNvm));
  EXPECT_EQ(sorted_listing("/mnt/vendor/persist"), (std::vector<std::string>{"x.mac", "x.sig"}));
  EXPECT_EQ(get_file("/mnt/vendor/persist/x.mac"), pattern(16, 1));
  // An absent directory also lists as empty, so this holds whether or not kivnvm itself exists.
  EXPECT_TRUE(listing("/mnt/vendor/kivnvm").empty());
  EXPECT_FALSE(exists("/tmp/tevo1t.mac"));
}

TEST(HostileNames, NullPointersAreRefused) {
  uint8_t data[16] = {1};
  char dest[IAR_DB_NAME_SIZE];
  uint32_t count = 0;
  EXPECT_EQ(iar_db_store_image_cmac(nullptr, data, 16), -EINVAL);
  EXPECT_EQ(iar_db_store_image_cmac("app", nullptr, 16), -EINVAL);
  EXPECT_EQ(iar_db_store_image_hash(nullptr, data, 16, true), -EINVAL);
  EXPECT_EQ(iar_db_store_image_hash_seg("app", nullptr, 16), -EINVAL);
  EXPECT_EQ(iar_db_get_image_cmac("app", nullptr, 16), -EINVAL);
  EXPECT_EQ(iar_db_get_image_hash(nullptr, data, 16), -EINVAL);
  EXPECT_EQ(iar_db_get_image_hash_seg(nullptr, data), -EINVAL);
  EXPECT_EQ(iar_db_get_hash_full_name("app", nullptr, 16), -EINVAL);
  EXPECT_EQ(iar_db_get_hash_full_name(nullptr, dest, sizeof(dest)), -EINVAL);
  EXPECT_EQ(iar_db_check_file_sanity(nullptr, 32), -EINVAL);
  EXPECT_EQ(iar_db_get_iar_state(nullptr), -EINVAL);
  EXPECT_EQ(iar_db_store_firmware_images(nullptr, true), -EINVAL);
  // The null name is what is refused here; a null source directory is valid and selects the
  // default one.
  EXPECT_EQ(iar_db_store_app_image(nullptr, nullptr, true), -EINVAL);
  EXPECT_EQ(iar_db_get_firmware_size(nullptr), -EINVAL);
  // No firmware copy is placed in this test, and a missing one gives -ENOENT, so -EINVAL shows
  // that the buffer is checked first.
  EXPECT_EQ(iar_db_get_firmware_image(kFw, nullptr, 16), -EINVAL);
  EXPECT_EQ(iar_db_get_hash_segment_files_names(nullptr, 5, 256, &count), -EINVAL);
  EXPECT_EQ(iar_db_get_hash_segment_files_names(dest, 5, 256, nullptr), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_store_image_cmac] Error: NULL parameter");
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_store_firmware_images] Error: NULL parameter");
  EXPECT_FALSE(exists(kPersist));
}

}  // namespace
