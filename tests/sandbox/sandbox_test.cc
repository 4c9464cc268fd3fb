// The sandbox every test runs in: its own device nodes, sysfs directory and
// database partitions, reshaped by the test.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emu/sandbox.h"

namespace {

using emu::sandbox::Node;
using emu::sandbox::NodeKind;

// Tests the sandbox from the inside, changing it through emu::sandbox and looking at the result
// with ordinary system calls. The fixed directories must sit on tmpfs, the device nodes must turn
// into nothing, a regular file or a character device on request, and a full partition must leave
// the other one writable. No test restores what it changed.
bool on_tmpfs(const char* path) {
  struct statfs fs;
  // The result of statfs is tested first because fs is uninitialised when the call fails.
  return statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

TEST(Sandbox, FixedPathsAreTheSandboxesOwn) {
  EXPECT_TRUE(emu::sandbox::inside());
  for (const char* p : {"/dev", "/sys", emu::sandbox::kPersistDir, emu::sandbox::kKivNvmDir,
                        emu::sandbox::kImageDir, emu::sandbox::kSysfsDir}) {
    EXPECT_TRUE(on_tmpfs(p)) << p;
  }
  for (const char* p : {"/dev/vekar", "/dev/sp_kernel", "/dev/tevo_utils"}) {
    struct stat st;
    ASSERT_EQ(stat(p, &st), 0) << p;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << p;
    // A harmless device: reads end at once or give zeros, writes are taken.
    int fd = open(p, O_RDWR);
    ASSERT_GE(fd, 0) << p;
    close(fd);
  }
}

TEST(Sandbox, NodesCanBeMissingRegularFilesOrDevices) {
  struct Case {
    NodeKind kind;
    int expect_stat;
    // Compared only when stat succeeds, so the 0 of the Missing case is not used.
    mode_t type;
  } cases[] = {{NodeKind::Missing, -1, 0}, {NodeKind::RegularFile, 0, S_IFREG}, {NodeKind::CharDevice, 0, S_IFCHR}};
  for (Node node : {Node::Control, Node::SpKernel, Node::Utils}) {
    for (const Case& c : cases) {
      ASSERT_EQ(emu::sandbox::set_node(node, c.kind), 0);
      struct stat st;
      int rc = stat(emu::sandbox::node_path(node), &st);
      EXPECT_EQ(rc, c.expect_stat) << emu::sandbox::node_path(node);
      if (rc == 0) {
        EXPECT_EQ(st.st_mode & S_IFMT, c.type) << emu::sandbox::node_path(node);
      }
    }
  }
}

TEST(Sandbox, PartitionsCanBeSizeLimited) {
  ASSERT_EQ(emu::sandbox::limit_partition(emu::sandbox::Partition::Persist, 64 * 1024), 0);
  std::string path = std::string(emu::sandbox::kPersistDir) + "/fill";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  std::vector<char> block(4096, 'x');
  int err = 0;
  // The loop offers 64 blocks of 4096 bytes, 256 KiB against a limit of 64 KiB, so the partition
  // must fill before it ends.
  for (int i = 0; i < 64; ++i) {
    if (write(fd, block.data(), block.size()) < 0) {
      // Saved at once, since the later close may overwrite errno; if no write fails, err stays 0
      // and the check below fails.
      err = errno;
      break;
    }
  }
  close(fd);
  EXPECT_EQ(err, ENOSPC);
  // The other partition is not limited.
  std::string other = std::string(emu::sandbox::kKivNvmDir) + "/fill";
  fd = open(other.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  close(fd);
}

}  // namespace
