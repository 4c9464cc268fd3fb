// The command-line tools, run as a user would: vekarctl under vekar-emu.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"

namespace {

using vekar_test::RunResult;
using vekar_test::run_command;

// Ends in "-- ", so a command can be appended directly. The tests that use it share one state
// directory.
const std::string kEmuRun = vekar_test::vekar_emu_run("tools-state");
const std::string kCtl = vekar_test::vekarctl_command();

TEST(Tools, VekarctlHelpListsItsCommands) {
  RunResult r = run_command(kCtl + " --help");
  EXPECT_EQ(r.status, 0);
  for (const char* name : {"link", "restart-sp", "enable-ssr"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name << " missing from:\n" << r.out;
  }
}

TEST(Tools, VekarctlUsageErrorsPrintTheUsage) {
  struct Case {
    const char* args;
    const char* usage;
  };
  const Case cases[] = {
      {"", "vekarctl: no command given\nusage: vekarctl [--json] [-v] COMMAND [ARGS...]"},
      {" no-such-command", "vekarctl: unknown command 'no-such-command'\n\nusage: vekarctl [--json] [-v] COMMAND"},
      {" link now", "vekarctl: link: 1 argument (now) where it takes none\nusage: vekarctl link\n"},
      {" restart-sp now", "vekarctl: restart-sp: 1 argument (now) where it takes none\nusage: vekarctl restart-sp\n"},
      {" enable-ssr now", "vekarctl: enable-ssr: 1 argument (now) where it takes none\nusage: vekarctl enable-ssr\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_command(kCtl + c.args);
    EXPECT_EQ(r.status, 2) << c.args << ":\n" << r.out;
    EXPECT_EQ(r.out.find(c.usage), 0u) << c.args << ":\n" << r.out;
  }
}

TEST(Tools, VekarctlUnderTheEmulatorReportsTheLink) {
  RunResult r = run_command(kEmuRun + kCtl + " link");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("SP link is up"), std::string::npos) << r.out;

  // Each command is an emulator run of its own, on the same state directory as the one before.
  r = run_command(kEmuRun + kCtl + " restart-sp");
  EXPECT_EQ(r.status, 0) << r.out;
  r = run_command(kEmuRun + kCtl + " enable-ssr");
  EXPECT_EQ(r.status, 0) << r.out;
}

// The empty LD_PRELOAD assignment holds for this one command and keeps an inherited preload out of
// it.
TEST(Tools, VekarctlReportsTheLibraryErrorWithoutTheEmulator) {
  // Outside the emulator /dev/vekar is the sandbox's null device: the driver
  // answers nothing it knows, and the tool says so.
  RunResult r = run_command("LD_PRELOAD= " + kCtl + " enable-ssr");
  EXPECT_NE(r.status, 0) << r.out;
  // The message must name the command, the library call and its code, so a nonzero exit for some
  // other reason does not pass.
  EXPECT_NE(r.out.find("vekarctl: enable-ssr: vekar_enable_ssr: error -25"), std::string::npos) << r.out;
}

}  // namespace
