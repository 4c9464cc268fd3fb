// The nodes are the kernel's, and the driver behind them keeps a kernel's
// rules across processes: a descriptor inherited over fork and exec, a
// descriptor closed (and its number reused) while a command runs on it, a
// process killed while blocked.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kernel_helpers.h"

namespace {

using namespace std::chrono_literals;

std::string file_text(const char* path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Waits (at most 5 s) until `name` can be registered on `fd` again.
int register_when_free(int fd, const std::string& name) {
  int rc = -EBUSY;
  for (int i = 0; i < 500 && rc == -EBUSY; ++i) {
    rc = kt::do_register(fd, name);
    if (rc == -EBUSY) std::this_thread::sleep_for(10ms);
  }
  return rc;
}

TEST(Nodes, AreServedThroughTheKernelWithNothingPreloaded) {
  SKIP_WITHOUT_NODES();
  // Character devices of the emulator host's CUSE front end, not the
  // harmless host devices the preload's sandbox uses.
  for (const auto& [path, minor] : {std::pair{"/dev/vekar", 0u}, {"/dev/sp_kernel", 1u}, {"/dev/tevo_utils", 2u}}) {
    const dev_t rdev = kt::rdev_of(path);
    EXPECT_EQ(major(rdev), 240u) << path;
    EXPECT_EQ(minor(rdev), minor) << path;
  }
  EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);
  EXPECT_EQ(file_text("/proc/self/maps").find("vekar_emu"), std::string::npos);
  // The ioctl this process calls is the C library's (a sanitizer's
  // interceptor, which comes first in those builds, calls it).
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "ioctl"), dlsym(libc, "ioctl"));
#endif
  const int fd = kt::open_control();
  ASSERT_GE(fd, 0);
  int state = -1;
  EXPECT_EQ(kt::do_link_state(fd, false, &state), 0);
  EXPECT_EQ(state, 1);
  printf("nodes: /dev/vekar %u:%u, /dev/tevo_utils %u:%u through the kernel; LD_PRELOAD unset; link up\n",
         major(kt::rdev_of("/dev/vekar")), minor(kt::rdev_of("/dev/vekar")), major(kt::rdev_of("/dev/tevo_utils")),
         minor(kt::rdev_of("/dev/tevo_utils")));
  close(fd);
}

// The control descriptor, opened without O_CLOEXEC, survives fork and exec
// (into a program with an empty environment); the child's commands on it are
// its own, and what it held is released when it ends.
TEST(ForkExec, TheChildCommandsOnTheInheritedDescriptor) {
  SKIP_WITHOUT_NODES();
  const int fd = kt::open_control();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  const std::string name = kt::name("fork");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string number = std::to_string(fd);
    char* const argv[] = {const_cast<char*>(KERNEL_CHILD), const_cast<char*>(number.c_str()),
                          const_cast<char*>(name.c_str()), nullptr};
    char* const envp[] = {nullptr};
    execve(KERNEL_CHILD, argv, envp);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's registration went with the child, on the same open file.
  EXPECT_EQ(register_when_free(fd, name), 0);
  EXPECT_EQ(kt::do_unregister(fd, name), 0);
  close(fd);
}

// A descriptor closed while a command blocks on it: the command goes on
// (the kernel holds the file), and ends as it would have; the number, reused
// meanwhile for another file, is that file's.
TEST(Descriptors, ClosedAndReusedWhileACommandRuns) {
  SKIP_WITHOUT_NODES();
  const int fd = kt::open_control();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kt::do_register(fd, "sp_echo"), 0);
  auto blocked = std::async(std::launch::async, [fd] {
    std::vector<uint8_t> got;
    const int rc = kt::do_get(fd, "sp_echo", 64, 5000, &got);
    return rc == 3 && got == std::vector<uint8_t>{9, 8, 7} ? 0 : (rc < 0 ? rc : -EPROTO);
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(close(fd), 0);
  const int reused = open("/dev/null", O_RDWR);
  ASSERT_EQ(reused, fd);
  // The number is /dev/null's now: the kernel's own answer.
  int state = 0;
  EXPECT_EQ(kt::do_link_state(reused, false, &state), -ENOTTY);
  const int other = kt::open_control();
  ASSERT_GE(other, 0);
  EXPECT_EQ(kt::do_send(other, "sp_echo", {9, 8, 7}, 1000), 0);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0);
  // The registration is the process's: released through another descriptor.
  EXPECT_EQ(kt::do_unregister(other, "sp_echo"), 0);
  close(reused);
  close(other);
}

// A process killed while blocked in a command: the command ends with it, and
// its registration is released.
TEST(Processes, KilledWhileBlocked) {
  SKIP_WITHOUT_NODES();
  const std::string name = kt::name("killed");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = kt::open_control();
    char ok = kt::do_register(fd, name) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    kt::do_get(fd, name, 64, 0, nullptr);
    _exit(3);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  close(ready[0]);
  std::this_thread::sleep_for(200ms);  // blocked in get-message by now
  const int fd = kt::open_control();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kt::do_register(fd, name), -EBUSY);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(register_when_free(fd, name), 0);
  EXPECT_EQ(kt::do_unregister(fd, name), 0);
  close(fd);
}

}  // namespace
