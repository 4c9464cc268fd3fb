// vekar-check against the emulator with one fault injected: exactly the
// checks that depend on what is broken fail, each with a reason that names
// what was wrong; the rest pass or are skipped for a need that is not met;
// the run completes with its summary and exit status 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "check_run.h"

namespace {

using check_test::parse_json;
using check_test::Report;
using check_test::run_checker;
using check_test::with_result;

// Runs vekar-check once for each row of a table, with one thing broken beforehand, and compares
// the report with what the row expects. A row gives the shell line that breaks something, further
// arguments, and the checks that must fail or be skipped, each with a part of its reason. The one
// parameterized test passes the row to run_checker, parses the JSON lines and then accounts for
// the checks in three groups: failures, named skips and the rest. Covering another fault takes
// only another row.
constexpr const char kSysfs[] = "/sys/devices/platform/soc/soc:kalt,tevo_utils/";

// The name also becomes the test's parameter name and part of its state directory, so it must be
// unique and hold only letters, digits and underscores.
struct FaultCase {
  const char* name;
  // run_checker puts this line inside single quotes, so the rows quote with double quotes only. If
  // the line fails, the script exits with 98, or with 99 when a `ctl` call in it failed, and the
  // checker is not started.
  std::string setup;                              // shell line run in the sandbox before the checker
  std::string args;                               // the checker's arguments besides --json
  // The map keeps its keys sorted, which the comparison in the test relies on. Left empty, it
  // means that the run must exit with 0.
  std::map<std::string, std::string> failures;    // each failing check and a part of its reason
  // Skips do not change the exit status: EchoAppRemoved names three of them and no failure, and
  // expects 0.
  std::map<std::string, std::string> skips = {};  // checks skipped for an unmet need, and a part of the reason
};

// A std::string, so that the rows can join it with literals by +. It must stay above kCases,
// because objects of one file are initialized in the order of their definitions.
const std::string kSysfsDir = kSysfs;

const FaultCase kCases[] = {
    {"LinkDown", "ctl link down", "", {{"control.link-state", "the SP link is down (state 0)"}},
     {{"control.server-connected", "needs the SP link: the SP link is down"},
      {"messaging.exchange", "needs the SP link"},
      {"service.health", "needs the SP link"}}},
    {"LinkStateCommandFails", "ctl fail link-state 1 EIO", "",
     {{"control.link-state", "the link-state command failed with EIO"}}},
    {"RegisterFails", "ctl fail register 1 EIO", "", {{"control.registration", "failed with EIO"}}},
    {"UnregisterFails", "ctl fail unregister 1 EIO", "", {{"control.registration", "releasing vchk_reg_"}}},
    {"ServerQueryFails", "ctl fail is-server-connected 1 EIO", "",
     {{"control.server-connected", "the server-connected query on sp_kernel failed with EIO"}}},
    // The first get-message is control.foreign-process's (a refusal it
    // takes as such), the second control.wait-ends-at-release's, the third
    // the exchange's.
    {"GetMessageFails", "ctl fail get-message 3 EIO", "",
     {{"control.wait-ends-at-release", "the get-message ended before the release of vchk_wait_"},
      {"messaging.exchange", "the exchange of 1 bytes failed with EIO"}}},
    {"GetMessageFailsTwice", "ctl fail get-message 2 EIO", "--only messaging",
     {{"messaging.exchange", "failed with EIO"},
      {"messaging.short-timeout", "a get-message with nothing sent failed with EIO, not ETIMEDOUT"}}},
    {"EchoReplyTooLong", "ctl reply sp_echo 1 size 10", "",
     {{"messaging.exchange", "the exchange of 1 bytes was answered with 10 bytes"}}},
    {"EchoAppRemoved", "ctl app remove sp_echo", "", {},
     {{"messaging.exchange", "no SP app serves sp_echo"},
      {"messaging.round-trip", "no SP app serves sp_echo"},
      {"dma.shared-buffer", "no SP app serves sp_echo"}}},
    {"EchoChannelNamedWrong", "", "--echo no_such_echo", {},
     {{"messaging.oversize", "no SP app serves no_such_echo"}}},
    {"LockFails", "ctl fail lock-dma-buf 1 EIO", "",
     {{"dma.shared-buffer", "locking the buffer to sp_echo failed with EIO"}}},
    {"EventQueryFails", "ctl fail is-event-signaled 1 EIO", "",
     {{"utility.events", "the state of pil_called cannot be read: EIO"}}},
    {"HealthReplyShort", "ctl reply cryptoapp 1 size 10", "",
     {{"service.health", "health check 0 was answered with 10 bytes, not 64"}}},
    {"HealthReplyError", "ctl reply cryptoapp 1 code -4", "",
     {{"service.health", "health check 0 was answered with the SP error code -4"}}},
    {"UnknownSysparam", "", "--sysparam 1,99",
     {{"service.sysparams", "the read of system parameter 99 was answered with the SP error code -3"}}},
    {"ServiceAppRemoved", "ctl app remove cryptoapp", "",
     {{"service.health", "no SP app serves cryptoapp"},
      {"service.sysparams", "no SP app serves cryptoapp"},
      {"service.iar-state", "health check 5 failed with ETIMEDOUT"}}},
    {"IarServiceRemoved", "ctl app remove sp_nvm", "", {{"service.iar-state", "no SP app serves sp_nvm"}}},
    {"StatusWordWrong", "ctl reply sp_nvm 1 code 0x14E6", "",
     {{"service.iar-state", "GET_STATUS answered the status word 0x000014E6"}}},
    {"ThisSideActivatedAlone", "printf \"\\003\\000\\000\\000\" > /mnt/vendor/kivnvm/iar_db/iar_state.bin", "",
     {{"service.iar-state", "the SP's IAR state is 0 (disabled), this side's 3 (activated)"}}},
    {"FwCmacFileShort", "printf 0123 > " + kSysfsDir + "calc_fw_cmac", "",
     {{"nodes.sysfs-files", "calc_fw_cmac holds 4 bytes, not 16"}}},
    {"AppsCmacFileLong", "head -c 113 /dev/zero > " + kSysfsDir + "calc_apps_cmac", "",
     {{"nodes.sysfs-files", "calc_apps_cmac holds 113 bytes, not 112"}}},
    {"FirmwareNameMissing", "rm " + kSysfsDir + "firmware_name", "",
     {{"nodes.sysfs-files", "firmware_name cannot be read (ENOENT)"}}},
    {"UtilityNodeIsAFile", "rm /dev/tevo_utils && touch /dev/tevo_utils", "",
     {{"nodes.utility-device", "/dev/tevo_utils exists but is not a character device"}},
     {{"utility.events", "needs /dev/tevo_utils, which is not a character device"}}},
    {"PersistDirReadOnly",
     "mount --bind /mnt/vendor/persist/iar_db /mnt/vendor/persist/iar_db && "
     "mount -o remount,bind,ro /mnt/vendor/persist/iar_db",
     "", {{"iar-db.persist-dir", "/mnt/vendor/persist/iar_db/ is not writable by this process (EROFS)"}}},
    {"KivNvmDirMissing", "rmdir /mnt/vendor/kivnvm/iar_db", "",
     {{"iar-db.kivnvm-dir", "/mnt/vendor/kivnvm/iar_db/ is missing (ENOENT)"}}},
    {"RecordOfWrongSize", "printf abc > /mnt/vendor/persist/iar_db/macch1t.mac", "",
     {{"iar-db.records", "/mnt/vendor/persist/iar_db/macch1t.mac holds 3 bytes, not 16"}}},
    {"StateFileShort", "printf ab > /mnt/vendor/kivnvm/iar_db/iar_state.bin", "",
     {{"iar-db.state-file", "iar_state.bin holds 2 bytes, not 4"}}},
    {"StateFileUnknownState", "printf \"\\005\\000\\000\\000\" > /mnt/vendor/kivnvm/iar_db/iar_state.bin", "",
     {{"iar-db.state-file", "holds the state 5, which is none of 0, 1, 3 and 7"},
      {"service.iar-state", "this side's 5 (unknown)"}}},
    // A check that hangs is ended at its bound; the checks after it still run.
    {"ExchangeHangs", "ctl reply sp_echo 1 none", "--only messaging --timeout 2000",
     {{"messaging.exchange", "timed out after 2000 ms"}}},
};

// A case shows as its name in test output.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Holds nothing of its own; what a case changes belongs to the emulator run that it starts.
class VekarCheckFault : public testing::TestWithParam<FaultCase> {};

// Failures must match the row exactly, so an additional one fails the test. Named skips must be
// present, and a skip that the row does not name is accepted only for a reason tested at the end.
TEST_P(VekarCheckFault, OnlyTheChecksOfWhatIsBrokenFail) {
  const FaultCase& c = GetParam();
  // Each case has its own state directory, such as fault-LinkDown, so that what one fault leaves
  // there does not reach another case.
  const ctl_test::Output o = run_checker(std::string("fault-") + c.name, c.setup, "--json " + c.args);
  const Report r = parse_json(o.out);
  // The exit status is printed because 98 or 99 points at the setup line and not at the checker.
  ASSERT_EQ(r.error, "") << "exit " << o.status << "\n" << o.out << o.err;
  EXPECT_EQ(o.status, c.failures.empty() ? 0 : 1) << o.out;
  // The summary repeats the exit status of the process, and the two must agree.
  EXPECT_EQ(r.summary["exit"].number, o.status);

  std::vector<std::string> expected;
  for (const auto& [name, reason] : c.failures) expected.push_back(name);
  std::vector<std::string> failed = with_result(r, "FAIL");
  // The report lists checks in run order, the expected names come in key order. ServiceAppRemoved,
  // for one, writes service.sysparams before service.iar-state, but the map yields them the other
  // way round.
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, expected) << o.out;
  for (const auto& [name, reason] : c.failures) {
    // Stops here if the check is absent, since at() below would throw.
    ASSERT_TRUE(r.checks.count(name)) << name;
    EXPECT_NE(r.checks.at(name).reason.find(reason), std::string::npos)
        << name << ": \"" << r.checks.at(name).reason << "\" does not name \"" << reason << "\"";
  }
  // A check ended at its bound does not hold up the run much longer.
  for (const auto& [name, line] : r.checks) {
    // Applies to the row that passes --timeout 2000 and finds it by the wording of the reason, so
    // the two numbers must change together. The limit of 3500 ms leaves 1500 ms for ending the
    // check.
    if (line.reason.find("timed out after 2000 ms") != std::string::npos) {
      EXPECT_LT(line.duration_ms, 3500) << name;
    }
  }
  for (const auto& [name, reason] : c.skips) {
    ASSERT_TRUE(r.checks.count(name)) << name;
    EXPECT_EQ(r.checks.at(name).result, "SKIP") << name;
    EXPECT_NE(r.checks.at(name).reason.find(reason), std::string::npos) << name << ": " << r.checks.at(name).reason;
  }
  // The checks not named passed, or were skipped for a destructive option
  // not given, or (where the fault takes a need away) for an unmet need.
  for (const std::string& name : r.order) {
    const check_test::CheckLine& line = r.checks.at(name);
    // Failures were compared above and named skips just now, so only unnamed skips go on to the
    // reason tests.
    if (line.result != "SKIP" || c.skips.count(name)) continue;
    const bool destructive = line.reason.find("runs only with --allow-") != std::string::npos;
    // An unnamed skip for a need is accepted only if the row itself expects skips. LinkDown may
    // thus skip further checks that need the link, while in LockFails, which names none, a reason
    // beginning with "needs " fails the test.
    const bool need = !c.skips.empty() && line.reason.rfind("needs ", 0) == 0;
    EXPECT_TRUE(destructive || need) << name << " skipped: " << line.reason;
  }
}

// Names each instance after its row instead of its index, so that one fault can be picked with
// --gtest_filter, as in Faults/VekarCheckFault.OnlyTheChecksOfWhatIsBrokenFail/LinkDown.
INSTANTIATE_TEST_SUITE_P(Faults, VekarCheckFault, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
