// vekarctl iar fw-updated and iar update under vekar-emu, with the updated
// image set put in place by vekar-emu images.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"

namespace {

using vekar_test::RunResult;
using vekar_test::run_command;

// Shared by ctl() and images(), so what one command leaves on the emulated device is there for the
// next, though each runs as a separate process.
const std::string kState = "/.vekar-emu/iar-update";
const std::string kEmu = vekar_test::vekar_emu_command();
const std::string kCtl = vekar_test::vekarctl_command();

RunResult ctl(const std::string& args) { return run_command(kEmu + " run --state " + kState + " -- " + kCtl + " " + args); }
RunResult images(const std::string& args) { return run_command(kEmu + " images --state " + kState + " " + args); }

bool has(const RunResult& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

TEST(VekarctlIarUpdate, NewFirmwareThroughTheWholePath) {
  RunResult r = ctl("iar activate");
  ASSERT_EQ(r.status, 0) << r.out;
  r = ctl("iar fw-updated");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r, "firmware not updated")) << r.out;
  r = ctl("iar update");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r, "no updated images")) << r.out;

  r = images("--version 2 --uefi-apps 2");
  ASSERT_EQ(r.status, 0) << r.out;
  r = ctl("iar fw-updated");
  // The match is a plain substring search, yet "firmware not updated" cannot satisfy it, because
  // "not" splits the phrase.
  EXPECT_TRUE(has(r, "firmware updated")) << r.out;
  r = ctl("iar update");
  ASSERT_EQ(r.status, 0) << r.out;
  // Seven is the firmware itself, its four packed platform apps and the two UEFI apps requested
  // above.
  EXPECT_TRUE(has(r, "7 updated images")) << r.out;
  EXPECT_TRUE(has(r, "CALC_CMAC status 0x14d8")) << r.out;
  EXPECT_TRUE(has(r, "new CMACs stored, SP reset")) << r.out;

  // The store made the new firmware's hash the recorded one, so the same file now compares as
  // unchanged.
  r = ctl("iar fw-updated");
  EXPECT_TRUE(has(r, "firmware not updated")) << r.out;
  r = ctl("iar boot-check");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(VekarctlIarUpdate, UsageErrors) {
  EXPECT_EQ(ctl("iar update extra").status, 2);
  EXPECT_EQ(ctl("iar fw-updated extra").status, 2);
  // The images command also answers 2, both without options and for ten UEFI apps, where two were
  // accepted.
  EXPECT_EQ(images("").status, 2);
  EXPECT_EQ(images("--version 2 --uefi-apps 10").status, 2);
}

}  // namespace
