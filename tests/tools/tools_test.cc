// The command-line tools, run as a user would: vekarctl under vekar-emu.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

struct RunResult {
  int status;
  std::string out;
};

RunResult run(const std::string& cmd) {
  RunResult r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

const std::string kEmu = VEKAR_BUILD_DIR "/tools/vekar-emu";
const std::string kCtl = VEKAR_BUILD_DIR "/tools/vekarctl";

TEST(Tools, VekarctlHelpListsItsCommands) {
  RunResult r = run(kCtl + " --help");
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"link", "restart-sp", "enable-ssr"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name << " missing from:\n" << r.out;
  }
  EXPECT_NE(run(kCtl + " no-such-command").status, 0);
}

TEST(Tools, VekarctlUnderTheEmulatorReportsTheLink) {
  RunResult r = run(kEmu + " run --state /.vekar-emu/tools-state -- " + kCtl + " link");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("SP link is up"), std::string::npos) << r.out;

  r = run(kEmu + " run --state /.vekar-emu/tools-state -- " + kCtl + " restart-sp");
  EXPECT_EQ(r.status, 0) << r.out;
  r = run(kEmu + " run --state /.vekar-emu/tools-state -- " + kCtl + " enable-ssr");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Tools, VekarctlReportsTheLibraryErrorWithoutTheEmulator) {
  // Outside the emulator /dev/vekar is the sandbox's null device: the driver
  // answers nothing it knows, and the tool says so.
  RunResult r = run("LD_PRELOAD= " + kCtl + " enable-ssr");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("vekarctl: enable-ssr: error -25"), std::string::npos) << r.out;
}

}  // namespace
