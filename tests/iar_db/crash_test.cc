// A process killed at any moment while it rewrites a database file leaves the
// file whole: the old content or the new one, never a short or empty file,
// and no leftover that the database's listings would take for a record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <random>

#include "iar_db_fixture.h"
#include "vekar_platform/log_capture.h"

namespace {

using namespace iar_db_test;

constexpr int kKills = 200;

// Runs `rewrite(i)` for i = 0, 1, 2, ... in a child process, kills it with
// SIGKILL after a random delay, and calls `check` after each kill.
void kill_while_rewriting(const std::function<void(unsigned)>& rewrite, const std::function<void(int)>& check) {
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> delay_us(0, 1500);
  for (int round = 0; round < kKills; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      vekar_platform::log_set_capture(false);
      for (unsigned i = static_cast<unsigned>(round);; ++i) rewrite(i);
    }
    usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    check(round);
    if (::testing::Test::HasFailure()) return;
  }
}

// Whatever was left behind is a temporary file that no listing of the
// database takes for a record.
void expect_leftovers_ignored(const std::string& dir, const std::string& record) {
  for (auto& name : listing(dir)) {
    if (name == record) continue;
    EXPECT_TRUE(is_temp_name(name)) << name;
    uint32_t type = 0;
    ASSERT_EQ(get_iar_image_type(name.c_str(), &type), 0);
    EXPECT_EQ(type, static_cast<uint32_t>(IAR_IMAGE_TYPE_3RD_PARTY_APP)) << name;
  }
  std::vector<char> names(8 * 256);
  uint32_t count = 99;
  ASSERT_EQ(iar_db_get_hash_segment_files_names(names.data(), 8, 256, &count), 0);
  EXPECT_EQ(count, 0u);
  auto before = sorted_listing(kPersist);
  EXPECT_EQ(iar_db_switch_new_to_current(), 0);
  EXPECT_EQ(iar_db_copy_iar_db(), 0);
  EXPECT_EQ(sorted_listing(kPersist), before);
}

TEST(CrashSafety, StateFileIsAlwaysOneOfTheTwoValues) {
  make_db_dirs();
  ASSERT_EQ(iar_db_set_iar_state(1), 0);
  kill_while_rewriting([](unsigned i) { iar_db_set_iar_state(i % 2 == 0 ? 3 : 1); },
                       [](int round) {
                         EXPECT_EQ(get_file(kStateFile).size(), 4u) << "round " << round;
                         int32_t state = 0;
                         EXPECT_EQ(iar_db_get_iar_state(&state), 0) << "round " << round;
                         EXPECT_TRUE(state == 1 || state == 3) << "round " << round << ": " << state;
                       });
  expect_leftovers_ignored(kKivNvm, "iar_state.bin");
  struct stat st = stat_of(kStateFile);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST(CrashSafety, CmacRecordIsAlwaysOneOfTheTwoValues) {
  make_db_dirs();
  const Bytes a = pattern(16, 0x11);
  const Bytes b = pattern(16, 0x99);
  ASSERT_EQ(iar_db_store_image_cmac("app", a.data(), 16), 0);
  kill_while_rewriting([&](unsigned i) { iar_db_store_image_cmac("app", (i % 2 == 0 ? b : a).data(), 16); },
                       [&](int round) {
                         uint8_t buf[32] = {};
                         ASSERT_EQ(iar_db_get_image_cmac("app", buf, sizeof(buf)), 16) << "round " << round;
                         Bytes got(buf, buf + 16);
                         EXPECT_TRUE(got == a || got == b) << "round " << round;
                       });
  expect_leftovers_ignored(kPersist, "app.mac");
}

}  // namespace
