// vekarctl's service commands run as a user would, under vekar-emu with a
// state directory: the SP's storage keeps what one run wrote for the next.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "emu/control.h"
#include "notification_thread.h"
#include "run_command.h"
#include "vekar.h"
#include "wait_until.h"


namespace {

using vekar_test::RunResult;
using vekar_test::run_command;

const std::string kEmuRun = vekar_test::vekar_emu_run("svc-state");
const std::string kCtl = vekar_test::vekarctl_command();

// Runs vekarctl; the output without the library's log lines (which the host
// log also prints, with a time stamp first).
RunResult ctl(const std::string& args) {
  RunResult r = run_command(kEmuRun + kCtl + " " + args);
  std::string out;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t end = r.out.find('\n', pos);
    end = end == std::string::npos ? r.out.size() : end + 1;
    std::string line = r.out.substr(pos, end - pos);
    const bool log_line = line.size() > 13 && line[2] == ':' && line[5] == ':' && line[8] == '.';
    if (!log_line) out += line;
    pos = end;
  }
  r.out = out;
  return r;
}

// The output, or the status and output when the command failed.
std::string out_of(const std::string& args) {
  RunResult r = ctl(args);
  return r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.out;
}

TEST(VekarctlServices, SystemParametersAndDataSurviveTheRun) {
  EXPECT_EQ(out_of("sysparam read 1"), "0x00010002\n");
  EXPECT_EQ(out_of("sysparam write 16 0xbeef"), "sysparam 16 written\n");
  EXPECT_EQ(out_of("sysparam read 16"), "0x0000beef\n");
  EXPECT_EQ(out_of("sysdata read 2 16"), "56454b41522d454d552d434849503031\n");  // "VEKAR-EMU-CHIP01"
  EXPECT_EQ(out_of("sysdata write 17 0a0b0c"), "sysdata 17 written (3 bytes)\n");
  EXPECT_EQ(out_of("sysdata read 17 3"), "0a0b0c\n");
  RunResult r = ctl("sysdata read 1 600");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 1201u);  // 600 bytes in hex and a line end
}

TEST(VekarctlServices, HealthAndAppLoaded) {
  RunResult r = ctl("health 5");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.out.size(), 121u);
  EXPECT_EQ(r.out.substr(0, 8), "05000000");  // word 0: the check number
  EXPECT_EQ(out_of("app-loaded 0x1234"), "app 0x00001234 is not loaded\n");
}

TEST(VekarctlServices, RefusalsAndUsage) {
  struct Case {
    const char* args;
    int status;
  };
  const Case cases[] = {
      {"health 6", 2},          {"health five", 2},        {"health", 2},
      {"sysparam read", 2},     {"sysparam peek 1", 2},    {"sysparam read 1 0x1ffffffff", 2},
      {"sysdata read 2", 2},    {"sysdata write 17 abc", 2}, {"sysdata read 99 4", 1},
      {"sysparam write 1 5", 1}, {"app-loaded", 2},          {"reset-sp now", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(ctl(c.args).status, c.status) << c.args;
  RunResult r = ctl("sysparam write 1 5");
  EXPECT_EQ(r.out, "vekarctl: sysparam write 1: vekar_sp_sysparam_write_ext: error -13 (Permission denied)\n");
  r = run_command(kCtl + " --help");
  for (const char* usage : {"health CHECK", "sysparam read ID", "sysparam write ID", "sysdata read ID SIZE",
                            "sysdata write ID HEX",
                            "app-loaded UUID", "reset-sp"}) {
    EXPECT_NE(r.out.find(usage), std::string::npos) << usage;
  }
}

// reset-sp in this process, with the emulator's SP kernel. The restart is
// seen only by a notification thread that already waits on the link when the
// SP goes down, so one is made to watch first (the restart follows the reply
// at once here, sooner than a real SP's).
TEST(VekarctlServices, ResetSpRestartsTheSp) {
  vekar_client* watcher = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&watcher), 0);
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::link_state_waiters() > 0; }));
  const uint64_t boots = emu::boot_count();
  const vekarctl::Command* reset = vekarctl::find_command("reset-sp");
  ASSERT_NE(reset, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(reset->run({}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SP reset and restarted\n");
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  EXPECT_EQ(emu::boot_count(), boots + 1);
  EXPECT_EQ(vekar_disconnect_service_client(watcher), 0);  // released by the restart
  services_test::wait_for_notification_thread_to_settle();
}

}  // namespace
