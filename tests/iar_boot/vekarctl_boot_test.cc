// vekarctl iar status, recover, boot-check and load-fw-cmac under vekar-emu.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"

namespace {

using vekar_test::RunResult;
using vekar_test::run_command;

// Runs the control tool as a new process for each step and judges it by exit status and printed
// text. The steps of the first test build on each other: recover writes the state and records that
// boot-check and load-fw-cmac then use, so the emulated files have to outlive each run.
const std::string kEmuRun = vekar_test::vekar_emu_run("iar-boot-state");
const std::string kCtl = vekar_test::vekarctl_command();

// The two prefixes are joined without a space, so kEmuRun has to end with its own separator.
RunResult ctl(const std::string& args) { return run_command(kEmuRun + kCtl + " " + args); }

// A fresh pair is not recovered (the SP is not activated); an activated SP
// whose partner lost its state is.
TEST(VekarctlIarBoot, RecoverThenBootCheck) {
  RunResult r = ctl("iar recover");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("iar recover: iar_perform_recovery: error -22"), std::string::npos) << r.out;
  ASSERT_EQ(ctl("iar activate").status, 0);
  ASSERT_EQ(ctl("iar set-state 0").status, 0);
  r = ctl("iar recovery-needed");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("IAR recovery needed"), std::string::npos) << r.out;
  r = ctl("iar recover");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("IAR database recovered"), std::string::npos) << r.out;
  r = ctl("iar state");
  EXPECT_NE(r.out.find("IAR state 3"), std::string::npos) << r.out;

  r = ctl("iar status");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("IAR status 0x"), std::string::npos) << r.out;

  r = ctl("iar boot-check");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("IAR boot check passed"), std::string::npos) << r.out;
  r = ctl("iar load-fw-cmac");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("firmware CMACs handed to the utility device"), std::string::npos) << r.out;
}

TEST(VekarctlIarBoot, RefusalsAndUsage) {
  // No recover has run in this test, and the load is refused with -22, which is -EINVAL.
  RunResult r = ctl("iar load-fw-cmac");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("iar load-fw-cmac: iar_load_kiv_firmware_cmac: error -22"), std::string::npos) << r.out;
  // A surplus argument is a usage error with status 2, apart from the 1 of a command that ran and
  // failed.
  EXPECT_EQ(ctl("iar boot-check extra").status, 2);
  EXPECT_NE(ctl("iar no-such-subcommand").status, 0);
}

}  // namespace
