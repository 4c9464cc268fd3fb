// vekar-check's command line: the list of checks, the choice of groups, the
// help and the usage errors, with their exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_run.h"

namespace {

using check_test::parse_json;

// Runs vekar-check as a child process and compares its exit status, stdout and stderr with what
// each command line should give. The listing, help and usage cases clear LD_PRELOAD for the
// command and so run outside the emulator, as does the case that looks at a missing driver; the
// choice of groups goes through run_checker, since its checks must pass. The statuses told apart
// are 0 for success, 1 for a run with failed checks and 2 for a usage error.
TEST(VekarCheckCommandLine, ListNamesEveryCheckWithoutRunningIt) {
  // Outside the emulator: listing needs no device.
  const ctl_test::Output o = ctl_test::run_split("LD_PRELOAD= " + vekar_test::vekar_check_command() + " --list --json");
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<json_test::Value> lines;
  std::string error;
  ASSERT_TRUE(json_test::read_lines(o.out, &lines, &error)) << error;
  std::vector<std::string> groups;
  for (const json_test::Value& v : lines) {
    EXPECT_EQ(v["type"].text, "check");
    EXPECT_FALSE(v["statement"].text.empty()) << v["check"].text;
    // rfind with position 0 tests for a prefix: restart.at-registration must begin with
    // "restart.", its group and a dot.
    EXPECT_EQ(v["check"].text.rfind(v["group"].text + ".", 0), 0u) << v["check"].text;
    // A listed check carries no result, which shows that it was not run.
    EXPECT_FALSE(v.has("result")) << v["check"].text;
    // A group is added whenever it differs from the one before, so a group whose checks are not
    // listed together would appear twice and fail the comparison.
    if (groups.empty() || groups.back() != v["group"].text) groups.push_back(v["group"].text);
  }
  const std::vector<std::string> want = {"nodes", "control", "messaging", "dma", "utility",
                                         "service", "iar-db", "restart", "load"};
  EXPECT_EQ(groups, want);

  const ctl_test::Output table =
      ctl_test::run_split("LD_PRELOAD= " + vekar_test::vekar_check_command() + " --list --only restart");
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("restart.at-registration"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("--allow-restart"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("nodes."), std::string::npos) << table.out;
}

TEST(VekarCheckCommandLine, OnlyRunsTheChosenGroups) {
  // The groups are given in the reverse of their run order on purpose for the loop below.
  const ctl_test::Output o = check_test::run_checker("only", "", "--json --only iar-db --only nodes");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const check_test::Report r = parse_json(o.out);
  ASSERT_EQ(r.error, "") << o.out;
  // Four checks of nodes at 0 to 3, then four of iar-db at 4 to 7; a check added to either group
  // changes this total, and one added to nodes also moves the split at 4.
  ASSERT_EQ(r.order.size(), 8u) << o.out;
  for (size_t i = 0; i < r.order.size(); ++i) {
    // In the run order, whatever the order given.
    EXPECT_EQ(r.order[i].rfind(i < 4 ? "nodes." : "iar-db.", 0), 0u) << r.order[i];
  }
}

TEST(VekarCheckCommandLine, UsageErrorsExitWith2) {
  // Each row holds the arguments and the start of the message expected after "vekar-check: ". The
  // long channel name has 34 characters, over the limit of 31, and "1,,2" has an empty id between
  // its commas.
  const char* const cases[][2] = {
      {"--only nosuchgroup", "unknown group 'nosuchgroup'"},
      {"--echo", "--echo needs a value"},
      {"--echo 0123456789012345678901234567890123", "--echo needs a channel name of 1 to 31 characters"},
      {"--timeout 0", "--timeout needs a number of milliseconds"},
      {"--timeout soon", "--timeout needs a number of milliseconds"},
      {"--sysparam 1,,2", "--sysparam needs ids"},
      {"--allow-load", "--allow-load needs a value"},
      {"--frobnicate", "unknown argument '--frobnicate'"},
  };
  for (const auto& c : cases) {
    const ctl_test::Output o = ctl_test::run_split("LD_PRELOAD= " + vekar_test::vekar_check_command() + " " + c[0]);
    EXPECT_EQ(o.status, 2) << c[0];
    // Errors and the usage text go to stderr alone.
    EXPECT_EQ(o.out, "") << c[0];
    EXPECT_EQ(o.err.rfind(std::string("vekar-check: ") + c[1], 0), 0u) << c[0] << ":\n" << o.err;
    EXPECT_NE(o.err.find("usage: vekar-check"), std::string::npos) << c[0];
  }
}

TEST(VekarCheckCommandLine, HelpNamesEveryOptionAndGroup) {
  const ctl_test::Output o = ctl_test::run_split("LD_PRELOAD= " + vekar_test::vekar_check_command() + " --help");
  EXPECT_EQ(o.status, 0);
  // A new option or group has to be added here by hand, as the list is not taken from the program.
  for (const char* word : {"--json", "--list", "--only GROUP", "--echo CHANNEL", "--sysparam", "--timeout MS",
                           "--allow-restart", "--allow-load FILE", "Exit status: 0", "nodes", "control",
                           "messaging", "dma", "utility", "service", "iar-db", "restart", "load"}) {
    EXPECT_NE(o.out.find(word), std::string::npos) << word;
  }
}

TEST(VekarCheckCommandLine, WithoutTheDriversEveryDeviceCheckFailsAndTheRunEnds) {
  // Outside the emulator the nodes are the sandbox's null devices: the
  // driver answers nothing, and the checker says so without hanging.
  const ctl_test::Output o = ctl_test::run_split("LD_PRELOAD= " + vekar_test::vekar_check_command() +
                                                 " --json --only nodes --only control --timeout 20000");
  EXPECT_EQ(o.status, 1) << o.out;
  const check_test::Report r = parse_json(o.out);
  // parse_json reports an error unless a summary came, and came last, so an empty error also shows
  // that the run reached its end.
  ASSERT_EQ(r.error, "") << o.out;
  EXPECT_EQ(r.checks.at("control.link-state").result, "FAIL");
  // ENOTTY is what an ioctl gives on a device that does not know the command, here the null
  // device.
  EXPECT_NE(r.checks.at("control.link-state").reason.find("ENOTTY"), std::string::npos)
      << r.checks.at("control.link-state").reason;
}

}  // namespace
