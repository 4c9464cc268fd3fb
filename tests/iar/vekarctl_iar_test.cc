// vekarctl iar activate and iar state under vekar-emu, as a user runs them.
#include <gtest/gtest.h>

#include "run_command.h"

namespace {

using vekar_test::run_command;

// Runs one emulated device through the command line in a fixed order. The state query fails until
// an activation has stored a state, the next query reads that state back, and a second activation
// is refused.
TEST(VekarctlIar, ActivatesWithAnAppAndReportsTheStateOnceOnly) {
  const std::string run = vekar_test::vekar_emu_run("iar-ctl") + vekar_test::vekarctl_command();
  auto before = run_command(run + " iar state 2>/dev/null");
  EXPECT_NE(before.status, 0) << before.out;  // no state file before the first activation
  auto act = run_command(run + " iar activate --app sampleapp1=/vendor/firmware_mnt/image/sampleapp1.sig 2>/dev/null");
  ASSERT_EQ(act.status, 0) << act.out;
  EXPECT_NE(act.out.find("IAR activated (1 3rd-party app)"), std::string::npos) << act.out;
  auto state = run_command(run + " iar state 2>/dev/null");
  EXPECT_EQ(state.status, 0);
  EXPECT_NE(state.out.find("IAR state 3 (activated)"), std::string::npos) << state.out;
  // Stderr is merged into the captured output, so the error text is found whichever stream carries
  // it.
  auto again = run_command(run + " iar activate 2>&1");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("vekarctl: iar activate: iar_activate_ex: error -22"), std::string::npos) << again.out;
  // The device is already activated, so status 2 rather than 1 shows that a value without "=path"
  // is refused as an argument.
  auto bad = run_command(run + " iar activate --app nameonly 2>/dev/null");
  EXPECT_EQ(bad.status, 2);
}

}  // namespace
