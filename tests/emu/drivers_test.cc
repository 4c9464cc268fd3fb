// Driver behaviours: a record missing for a code that carries one, a code
// that is not quite a known command's, and the link state answered as the
// command's positive result (on request).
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

TEST(Drivers, NullRecordOfACodeThatCarriesOneIsEfaultAndLogged) {
  for (unsigned long code : {kLinkState, kRegister, kSendMessage, kGetMessage}) {
    SCOPED_TRACE(code);
    emu::clear_command_log();
    EXPECT_EQ(control(code, nullptr), -EFAULT);
    auto log = emu::command_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, code);
    EXPECT_FALSE(log[0].has_record);
    EXPECT_EQ(log[0].result, -EFAULT);
  }
  EXPECT_EQ(control(0x53F5, nullptr), -ENOTTY);
}

// A command is its whole code: the number of a known command with another
// size, direction or type is no command of the driver.
TEST(Drivers, KnownCommandNumberWithAnotherCodeIsEnotty) {
  uint8_t record[512] = {};
  for (unsigned long code : {_IOC(_IOC_WRITE, 'S', 0xED, 16), _IOC(_IOC_READ | _IOC_WRITE, 'S', 0xED, 40),
                             _IOC(_IOC_WRITE, 'T', 0xED, 40), _IOC(_IOC_READ | _IOC_WRITE, 'S', 0xF0, 44)}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(control(code, record), -ENOTTY);
  }
}

TEST(Drivers, ArgumentOfACommandWithoutARecordIsSeen) {
  int unused = 0;
  EXPECT_EQ(control(0x53F4, &unused), 0);  // the driver ignores it, the log shows it
  EXPECT_EQ(control(0x53F4, nullptr), 0);
  auto log = emu::command_log(0x53F4);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].has_record);
  EXPECT_FALSE(log[1].has_record);
}

}  // namespace
