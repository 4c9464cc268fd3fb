// The host behind the nodes is controlled as under the preload: `vekar-emu
// ctl` from a process the kernel serves, a fault injected there met by that
// process's own system call, the command log naming the command and its
// caller; and what the driver keeps for an open file goes when the kernel
// releases the file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_helpers.h"

namespace {

using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out;
};

Ran ctl(const std::string& args) {
  Ran r;
  FILE* p = popen((std::string(VEKAR_EMU) + " ctl " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The host's count of per-open-file entries (vekar-emu ctl status), -1 when
// it does not say.
long descriptor_entries() {
  const Ran r = ctl("status");
  const std::vector<std::string> line = lines_with(r.out, "descriptor entries: ");
  if (r.status != 0 || line.size() != 1) return -1;
  return strtol(line[0].c_str() + line[0].find(": ") + 2, nullptr, 10);
}

// The kernel hands the host a file's release after the last close returns:
// the count is looked at until it is `want` (at most 10 s).
long entries_once(long want) {
  long n = descriptor_entries();
  for (int i = 0; i < 1000 && n != want; ++i) {
    std::this_thread::sleep_for(10ms);
    n = descriptor_entries();
  }
  return n;
}

TEST(HostControl, CtlFaultsAndTheCommandLogReachTheCommandsOfTheNodes) {
  SKIP_WITHOUT_NODES();
  const Ran status = ctl("status");
  ASSERT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("link: up\n"), std::string::npos) << status.out;
  ASSERT_EQ(ctl("log clear").status, 0);
  const std::string name = kt::name("ctl");
  const int fd = kt::open_control();
  ASSERT_GE(fd, 0);
  // The fault is the driver's: this process's ioctl fails with it.
  ASSERT_EQ(ctl("fail 0x402053EA 1 EIO").status, 0);
  EXPECT_EQ(kt::do_register(fd, name), -EIO);
  EXPECT_EQ(kt::do_register(fd, name), 0);
  EXPECT_EQ(kt::do_unregister(fd, name), 0);
  close(fd);

  const Ran log = ctl("log");
  ASSERT_EQ(log.status, 0) << log.out;
  const std::vector<std::string> mine = lines_with(log.out, name);
  ASSERT_EQ(mine.size(), 3u) << log.out;
  const char* expected[][2] = {{"0x402053EA register", "-> -5 EIO"},
                               {"0x402053EA register", "-> 0"},
                               {"0x402053EB unregister", "-> 0"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(mine[i].find(expected[i][0]), std::string::npos) << mine[i];
    EXPECT_TRUE(ends_with(mine[i], expected[i][1])) << mine[i];
  }
  // The log knows the caller: this process, as the kernel named it.
  char trace_path[] = "/tmp/kernel-trace.XXXXXX";
  const int trace_fd = mkstemp(trace_path);
  ASSERT_GE(trace_fd, 0);
  close(trace_fd);
  ASSERT_EQ(ctl(std::string("trace ") + trace_path).status, 0);
  std::ifstream f(trace_path);
  const std::string trace((std::istreambuf_iterator<char>(f)), {});
  unlink(trace_path);
  EXPECT_NE(trace.find("\"pid\":" + std::to_string(getpid()) + ","), std::string::npos) << trace.substr(0, 2000);
}

// A file's link-state view lives as long as the file: a dup keeps it, the
// last close lets it go, though the process lives on. Opened and closed many
// times, the host's table does not grow.
TEST(HostControl, WhatTheDriverKeepsForAnOpenFileGoesAtItsRelease) {
  SKIP_WITHOUT_NODES();
  const long before = descriptor_entries();
  ASSERT_GE(before, 0);
  const int fd = kt::open_control();
  ASSERT_GE(fd, 0);
  int state = -1;
  ASSERT_EQ(kt::do_link_state(fd, false, &state), 0);
  EXPECT_EQ(descriptor_entries(), before + 1);
  const int copy = dup(fd);
  ASSERT_GE(copy, 0);
  close(fd);
  std::this_thread::sleep_for(50ms);  // a release would be on its way by now
  EXPECT_EQ(descriptor_entries(), before + 1) << "released while a dup holds the file";
  close(copy);
  EXPECT_EQ(entries_once(before), before);

  for (int i = 0; i < 200; ++i) {
    const int again = kt::open_control();
    ASSERT_GE(again, 0);
    ASSERT_EQ(kt::do_link_state(again, false, &state), 0);
    close(again);
  }
  EXPECT_EQ(entries_once(before), before);
}

}  // namespace
