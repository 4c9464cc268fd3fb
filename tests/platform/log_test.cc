// The host system log: logcat-style lines filtered by ANDROID_LOG_TAGS, and a
// capture of every entry whatever the filter while a test asks for it.
#include <android/log.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vekar_platform/log_capture.h"
#include "wait_until.h"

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

TEST(SystemLog, WithoutCaptureAFilteredOutEntryIsNotFormatted) {
  // The argument is no string: formatting the entry would crash the child.
  const char* not_a_string = reinterpret_cast<const char*>(uintptr_t{8});
  std::string out = child_stderr(nullptr, [&] {
    vekar_platform::log_set_capture(false);
    int n = __android_log_buf_print(3, ANDROID_LOG_DEBUG, "vekarlib", "[%s] %s\n", "f", not_a_string);
    __android_log_buf_print(3, ANDROID_LOG_ERROR, "vekarlib", "[%s] returned %d, %zu entries\n", "f", n,
                            vekar_platform::log_entries().size());
  });
  EXPECT_NE(out.find("E vekarlib: [f] returned 0, 0 entries\n"), std::string::npos) << out;
}

// The capture's ring is allocated only when a test asks for it: the library
// reserves no room for it in every process that links it.
TEST(SystemLog, LibraryReservesNoRingForProcessesThatDoNotCapture) {
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&__android_log_buf_print), &info), 0);
  int fd = open(info.dli_fname, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << info.dli_fname;
  ElfW(Ehdr) eh;  // the word size of this process
  ASSERT_EQ(pread(fd, &eh, sizeof(eh), 0), static_cast<ssize_t>(sizeof(eh)));
  uint64_t zero_filled = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    ElfW(Phdr) ph;
    ASSERT_EQ(pread(fd, &ph, sizeof(ph), static_cast<off_t>(eh.e_phoff + i * sizeof(ph))),
              static_cast<ssize_t>(sizeof(ph)));
    if (ph.p_type == PT_LOAD) zero_filled += ph.p_memsz - ph.p_filesz;
  }
  close(fd);
  EXPECT_LT(zero_filled, 64u * 1024) << info.dli_fname;
}

TEST(SystemLog, SlotsReusedAfterAnotherThreadKeepEveryEntryWhole) {
  // One thread logs a few entries and ends; another, told so without any
  // synchronisation, then logs more than the capture holds, reusing the first
  // thread's slots. The reuse must be ordered after the first thread's writes
  // (the thread sanitizer sees it otherwise), and every entry read back is one
  // writer's whole entry.
  vekar_platform::log_clear();
  std::atomic<bool> first_done{false};
  std::thread second([&] {
    EXPECT_TRUE(vekar_test::wait_until([&] { return first_done.load(std::memory_order_relaxed); }, std::chrono::seconds(10),
                                         std::chrono::microseconds(0)));
    for (int i = 0; i < 40000; ++i) {
      __android_log_buf_print(3, ANDROID_LOG_DEBUG, "second", "[%s] entry %d\n", "w", i);
    }
  });
  std::thread first([&] {
    for (int i = 0; i < 200; ++i) __android_log_buf_print(3, ANDROID_LOG_DEBUG, "first", "[%s] entry %d\n", "w", i);
    first_done.store(true, std::memory_order_relaxed);
  });
  first.join();
  second.join();
  auto entries = vekar_platform::log_entries();
  ASSERT_GT(entries.size(), 1000u);
  ASSERT_LT(entries.size(), 40200u);
  std::regex shape(R"(\[w\] entry (\d+)\n)");
  for (const auto& e : entries) {
    EXPECT_TRUE(std::regex_match(e.text, shape)) << e.text;
    EXPECT_EQ(e.tag, "second");  // the first thread's entries were all overwritten
  }
}

}  // namespace
