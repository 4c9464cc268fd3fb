// The IAR state file.
#include <gtest/gtest.h>

#include "iar_db_fixture.h"

namespace {

using namespace iar_db_test;

// Writes and reads the IAR state, a 32-bit number kept in kStateFile as four raw bytes, low byte
// first. Reading needs exactly four bytes: a missing or longer file leaves the output untouched,
// while a shorter one fails after its bytes have been copied. Setting creates the file but not its
// directory, so make_db_dirs comes first wherever a set should succeed.
TEST(StateFile, MissingFileReadsAsENOENTAndSetCreatesIt) {
  make_db_dirs();
  int32_t state = 42;
  EXPECT_EQ(iar_db_get_iar_state(&state), -ENOENT);
  EXPECT_EQ(state, 42);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_get_iar_state] failed to open file /mnt/vendor/kivnvm/iar_db/iar_state.bin [2] [No such file or "
             "directory]");
  EXPECT_FALSE(exists(kStateFile));

  ASSERT_EQ(iar_db_set_iar_state(3), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kDbTag, "[iar_db_set_iar_state] state received from user: 3");
  EXPECT_EQ(get_file(kStateFile), bytes_of({3, 0, 0, 0}));
  struct stat st = stat_of(kStateFile);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(iar_db_get_iar_state(&state), 0);
  EXPECT_EQ(state, 3);
  // An exact listing also shows that no temporary file stayed behind.
  EXPECT_EQ(listing(kKivNvm), std::vector<std::string>{"iar_state.bin"});
}

TEST(StateFile, AnyValueIsStoredAndReadBack) {
  make_db_dirs();
  // Negative, zero and largest values pass, so no range is enforced. 99 is not in the list, so a
  // read that wrote nothing would be noticed.
  for (int32_t value : {5, -1, 7, 0, 0x7fffffff}) {
    ASSERT_EQ(iar_db_set_iar_state(value), 0);
    int32_t state = 99;
    EXPECT_EQ(iar_db_get_iar_state(&state), 0);
    EXPECT_EQ(state, value);
  }
}

TEST(StateFile, ShortFileReadsAsEFAULTKeepingTheBytesRead) {
  make_db_dirs();
  put_file(kStateFile, bytes_of({3, 0}));
  int32_t state = 0;
  // The two bytes replace the low half of state. The upper half keeps its preset zeros, which
  // makes the value 3; starting from -1 it would not be.
  EXPECT_EQ(iar_db_get_iar_state(&state), -EFAULT);
  EXPECT_EQ(state, 3);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_get_iar_state] /mnt/vendor/kivnvm/iar_db/iar_state.bin: failed to read 4, bytes read 2");
  put_file(kStateFile, {});
  EXPECT_EQ(iar_db_get_iar_state(&state), -EFAULT);
}

TEST(StateFile, LongerFileIsRefusedAsDamagedWithoutTouchingTheArea) {
  make_db_dirs();
  // The first four bytes alone would read as 3, so state staying 42 shows that the size is checked
  // before anything is copied out.
  put_file(kStateFile, bytes_of({3, 0, 0, 0, 0}));
  int32_t state = 42;
  EXPECT_EQ(iar_db_get_iar_state(&state), -EFAULT);
  EXPECT_EQ(state, 42);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_get_iar_state] /mnt/vendor/kivnvm/iar_db/iar_state.bin: size [0x5] is not that of its record, "
             "refusing it as damaged");
}

TEST(StateFile, MissingDirectoryIsNotCreated) {
  EXPECT_EQ(iar_db_set_iar_state(3), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag,
             "[iar_db_set_iar_state] failed to open file /mnt/vendor/kivnvm/iar_db/iar_state.bin [2] [No such file or "
             "directory]");
  EXPECT_FALSE(exists(kKivNvm));
}

}  // namespace
