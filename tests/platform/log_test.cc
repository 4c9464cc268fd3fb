// The host system log: logcat-style lines filtered by ANDROID_LOG_TAGS, and a
// capture of every entry whatever the filter.
#include <android/log.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "vekar_platform/log_capture.h"

namespace {

// Runs `body` in a child with ANDROID_LOG_TAGS set (or unset) and returns
// what it wrote to stderr.
template <typename F>
std::string child_stderr(const char* tags, F body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    if (tags != nullptr) {
      setenv("ANDROID_LOG_TAGS", tags, 1);
    } else {
      unsetenv("ANDROID_LOG_TAGS");
    }
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st;
  waitpid(pid, &st, 0);
  return out;
}

void log_three() {
  __android_log_buf_print(3, ANDROID_LOG_DEBUG, "vekarlib", "[%s] debug %d\n", "f", 1);
  __android_log_buf_print(3, ANDROID_LOG_INFO, "iarlib", "[%s] info %s\n", "g", "x");
  __android_log_buf_print(3, ANDROID_LOG_ERROR, "iardb", "[%s] error", "h");
}

TEST(SystemLog, DefaultFilterShowsInfoAndAbove) {
  std::string out = child_stderr(nullptr, log_three);
  EXPECT_EQ(out.find("debug 1"), std::string::npos) << out;
  // time, pid, tid, priority letter, tag, message; one line per entry
  std::regex info(R"(\d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ I iarlib: \[g\] info x\n)");
  std::regex error(R"(\d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ E iardb: \[h\] error\n)");
  EXPECT_TRUE(std::regex_search(out, info)) << out;
  EXPECT_TRUE(std::regex_search(out, error)) << out;
}

TEST(SystemLog, TagFiltersFollowTheHostConvention) {
  std::string all = child_stderr("*:d", log_three);
  EXPECT_NE(all.find("D vekarlib: [f] debug 1"), std::string::npos) << all;
  std::string per_tag = child_stderr("vekarlib:d *:e", log_three);
  EXPECT_NE(per_tag.find("D vekarlib: [f] debug 1"), std::string::npos) << per_tag;
  EXPECT_EQ(per_tag.find("info x"), std::string::npos) << per_tag;
  EXPECT_NE(per_tag.find("E iardb: [h] error"), std::string::npos) << per_tag;
  EXPECT_EQ(child_stderr("*:s", log_three), "");
}

TEST(SystemLog, CaptureRecordsEveryEntryWhateverTheFilter) {
  vekar_platform::log_clear();
  log_three();
  auto entries = vekar_platform::log_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].buf, 3);
  EXPECT_EQ(entries[0].prio, ANDROID_LOG_DEBUG);
  EXPECT_EQ(entries[0].tag, "vekarlib");
  EXPECT_EQ(entries[0].text, "[f] debug 1\n");
  EXPECT_EQ(entries[2].text, "[h] error");
  vekar_platform::log_clear();
  EXPECT_TRUE(vekar_platform::log_entries().empty());
}

}  // namespace
