// Driver behaviours the emulator models on request: the link state answered
// as the command's positive result.
#include <gtest/gtest.h>

#include "ap_side.h"
#include "emu/control.h"

namespace {

using namespace emu_test;

TEST(Drivers, LinkStateAnsweredAsPositiveResultWhenAsked) {
  emu::answer_link_state_as_result(true);
  link_state_cmd cmd{100, 0, -7, 0};
  EXPECT_EQ(control(kLinkState, &cmd), 1);
  EXPECT_EQ(cmd.cmd_ret, -7);  // left as the caller filled it
  // Down is never a positive result.
  emu::set_link_up(false);
  EXPECT_EQ(control(kLinkState, &cmd), 0);
  EXPECT_EQ(cmd.cmd_ret, 0);
  emu::answer_link_state_as_result(false);
  emu::set_link_up(true);
  cmd = {100, 0, -7, 0};
  EXPECT_EQ(control(kLinkState, &cmd), 0);
  EXPECT_EQ(cmd.cmd_ret, 1);
}

}  // namespace
