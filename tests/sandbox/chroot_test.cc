// vekar-emu and the test binaries in a chroot whose root is not a mount
// point, as package builders' chroots often are: a chroot of the host's
// directories bound below a directory of a tmpfs, made in this test's
// sandbox.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "run_command.h"

namespace {

using vekar_test::RunResult;
using vekar_test::run_command;

const std::string kBase = "/.vekar-emu/chroot";
const std::string kRoot = kBase + "/root";

bool make_dirs(const std::string& path) { return run_command("mkdir -p '" + path + "'").status == 0; }

// The host's directory `path` bound at the same place in the chroot (a link
// at the top level, such as /bin -> usr/bin, copied as a link).
bool bring_in(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  const std::string dst = kRoot + path;
  if (S_ISLNK(st.st_mode)) {
    char target[4096] = {};
    return readlink(path.c_str(), target, sizeof(target) - 1) > 0 && symlink(target, dst.c_str()) == 0;
  }
  return make_dirs(dst) && mount(path.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

class Chroot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_dirs(kBase));
    ASSERT_EQ(mount("chroot-base", kBase.c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_TRUE(make_dirs(kRoot + "/mnt") && make_dirs(kRoot + "/tmp"));
    for (const char* dir : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc", "/proc", "/dev"}) {
      ASSERT_TRUE(bring_in(dir)) << dir;
    }
    // The chroot's own /tmp first: a build directory below /tmp is bound into
    // it, not hidden by it.
    ASSERT_EQ(mount("chroot-tmp", (kRoot + "/tmp").c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_TRUE(bring_in(VEKAR_BUILD_DIR));
    // The chroot's root is a plain directory of the tmpfs, no mount point.
    struct stat base, root;
    ASSERT_EQ(stat(kBase.c_str(), &base), 0);
    ASSERT_EQ(stat(kRoot.c_str(), &root), 0);
    ASSERT_EQ(base.st_dev, root.st_dev);
  }
};

TEST_F(Chroot, VekarEmuAndTheTestsRunInAChrootWhoseRootIsNoMountPoint) {
  RunResult r = run_command("chroot " + kRoot + " " + vekar_test::vekar_emu_command() + " run -- " +
                            vekar_test::vekarctl_command() + " link");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "SP link is up\n");
  // A test binary of the suite enters its own sandbox there; its hash of a
  // real file is the one sha256sum computes of the same file.
  r = run_command("chroot " + kRoot + " " + vekar_test::target_command(VEKAR_BUILD_DIR "/tests/test_iar_helpers") +
                  " --gtest_filter=CalcFileHash.AgreesWithSha256sumOnRealFiles");
  EXPECT_EQ(r.status, 0) << r.out;
  // What vekar-emu mounted stayed in its own namespace.
  r = run_command("grep -c ' " + kRoot + "/mnt' /proc/self/mountinfo");
  EXPECT_EQ(r.out, "0\n");
}

// A user that is not root gets no user namespace in a chroot: vekar-emu says
// so and what it needs, instead of a bare "Operation not permitted".
TEST_F(Chroot, AUserThatIsNotRootIsToldToRunAsRoot) {
  RunResult r = run_command("chroot --userspec=1000:1000 " + kRoot + " " + vekar_test::vekar_emu_command() +
                            " run --state /tmp/state -- true 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("a user that is not root needs a user namespace of its own, which cannot be made here"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("run vekar-emu as root"), std::string::npos) << r.out;
}

}  // namespace
