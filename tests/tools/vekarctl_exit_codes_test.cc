// vekarctl's exit statuses over its subcommands: 2 with the subcommand's usage
// for bad arguments, 1 with the failing routine for a call the library
// fails, 0 for a call that works. The failing calls run under the emulator
// where the emulated SP refuses them, and otherwise outside it, where every
// driver command fails.
#include <gtest/gtest.h>

#include <string>

#include "ctl_run.h"

namespace {

using ctl_test::contains;
using ctl_test::Output;

const std::string kState = "exit-codes";

enum Where { kNowhere, kUnderEmu, kWithoutEmu };

struct Case {
  const char* command;  // as its usage line names it
  const char* bad;      // arguments it refuses
  Where fails;          // where `failing` runs
  const char* failing;  // arguments of a call that fails
  const char* routine;  // the routine the failure names
  const char* success;  // arguments of a call that works (under the emulator, in table order)
};

// Successful calls build on the ones above them (activation before the boot
// check); the failing calls all run before them, on a fresh state.
const Case kCases[] = {
    {"link", "now", kNowhere, nullptr, nullptr, "link"},
    {"send", "sp_echo 123", kWithoutEmu, "send sp_echo 01", "vekar_register_client", "send sp_echo 0102 --timeout 500"},
    {"serve", "a b", kWithoutEmu, "serve ctl_srv", "vekar_register_service", nullptr},
    {"server-connected", "sp_echo --wait x", kWithoutEmu, "server-connected sp_echo", "vekar_register_client",
     "server-connected sp_echo --wait 100"},
    {"shareable", "", kWithoutEmu, "shareable ctl_shared", "vekar_create_shareable_channel", "shareable ctl_shared"},
    {"dma-echo", "0", kWithoutEmu, "dma-echo 16", "vekar_sync_start", "dma-echo 4096"},
    {"dma-alloc", "4096 --subsys", kUnderEmu, "dma-alloc 4096 --subsys 3", "vekar_ion_alloc_ex",
     "dma-alloc 4096 --subsys 1"},
    {"event signal", "no-such-event", kWithoutEmu, "event signal nvm-ready", "vekar_signal_nvm_ready",
     "event signal nvm-ready"},
    {"event query", "1 2", kWithoutEmu, "event query 1", "vekar_is_event_signaled", "event query 1"},
    {"event wait", "1 -1", kWithoutEmu, "event wait 7 0", "vekar_wait_for_event", "event wait pil-called 0"},
    {"ssr-state", "maybe", kWithoutEmu, "ssr-state on", "vekar_set_ssr_state", "ssr-state off"},
    {"wait-link-up", "5", kWithoutEmu, "wait-link-up", "vekar_wait_for_sp_link_up", "wait-link-up"},
    {"watch-restart", "", kUnderEmu, "watch-restart sp_echo --timeout 50", "SP restart", nullptr},
    {"health", "6", kWithoutEmu, "health 5", "vekar_check_sp_health", "health 5"},
    {"sysparam read", "1 2 3 4", kWithoutEmu, "sysparam read 1", "vekar_sp_sysparam_read_ext", "sysparam read 1"},
    {"sysparam write", "x", kUnderEmu, "sysparam write 1 5", "vekar_sp_sysparam_write_ext", "sysparam write 16 0xbeef"},
    {"sysdata read", "2", kUnderEmu, "sysdata read 99 4", "vekar_sp_sysdata_read_ext", "sysdata read 2 16"},
    {"sysdata write", "17 abc", kWithoutEmu, "sysdata write 17 0a", "vekar_sp_sysdata_write_ext",
     "sysdata write 17 0a"},
    {"app-loaded", "", kNowhere, nullptr, nullptr, "app-loaded 0x1234"},
    {"elf", "", kUnderEmu, "elf /dev/null", "check_elf_header", "elf /vendor/firmware_mnt/image/sampleapp1.sig"},
    {"load-app", "sampleapp1", kUnderEmu, "load-app sampleapp1 /no/such.sig", "vekar_load_app",
     "load-app sampleapp1 /vendor/firmware_mnt/image/sampleapp1.sig --from-memory"},
    {"set-app-loaded", "a b", kNowhere, nullptr, nullptr, "set-app-loaded ctl_app"},
    {"reset-app-props", "all", kNowhere, nullptr, nullptr, "reset-app-props"},
    {"reset-sp", "now", kWithoutEmu, "reset-sp", "vekar_reset_sp_subsystem", "reset-sp"},
    {"restart-sp", "now", kWithoutEmu, "restart-sp", "vekar_restart_sp_subsystem", "restart-sp"},
    {"enable-ssr", "now", kWithoutEmu, "enable-ssr", "vekar_enable_ssr", "enable-ssr"},
    {"iar activate", "--app nameonly", kWithoutEmu, "iar activate", "iar_activate_ex",
     "iar activate --app sampleapp2=/vendor/firmware_mnt/image/sampleapp2.sig"},
    {"iar state", "now", kUnderEmu, "iar state", "iar_db_get_iar_state", "iar state"},
    {"iar status", "now", kWithoutEmu, "iar status", "iar_get_status", "iar status"},
    {"iar recovery-needed", "now", kNowhere, nullptr, nullptr, "iar recovery-needed"},
    {"iar boot-check", "now", kUnderEmu, "iar boot-check", "iar_check_kiv_pbl_ce", "iar boot-check"},
    {"iar load-fw-cmac", "now", kUnderEmu, "iar load-fw-cmac", "iar_load_kiv_firmware_cmac", "iar load-fw-cmac"},
    {"iar fw-updated", "now", kNowhere, nullptr, nullptr, "iar fw-updated"},
    {"iar update", "now", kNowhere, nullptr, nullptr, "iar update"},
    {"iar image-type", "", kNowhere, nullptr, nullptr, "iar image-type sampleapp1"},
    {"iar record", "", kUnderEmu, "iar record no_such_image", "iar_db_get_image_cmac", "iar record sampleapp2"},
    {"iar maintain", "now", kNowhere, nullptr, nullptr, "iar maintain"},
    {"iar recover", "now", kNowhere, nullptr, nullptr, "iar recover"},
};

Output under_emu(const std::string& args) { return ctl_test::ctl_under_emu(kState, args); }

TEST(VekarctlExitCodes, UsageErrorFailureAndSuccessOfEverySubcommand) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    Output r = under_emu(std::string(c.command) + " " + c.bad);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, std::string("usage: vekarctl ") + c.command)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const Case& c : kCases) {
    if (c.failing == nullptr) continue;
    SCOPED_TRACE(c.failing);
    Output r = c.fails == kUnderEmu ? under_emu(c.failing) : ctl_test::ctl_without_emu(c.failing);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, std::string(c.routine))) << r.err;
    EXPECT_FALSE(contains(r.err, "usage:")) << r.err;
  }
  for (const Case& c : kCases) {
    if (c.success == nullptr) continue;
    SCOPED_TRACE(c.success);
    Output r = under_emu(c.success);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out, "");
  }
}

// A library failure names the routine with the errno text of its result.
TEST(VekarctlExitCodes, FailureShowsTheRoutineAndErrnoText) {
  Output r = under_emu("elf /dev/null");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "vekarctl: elf /dev/null: check_elf_header: error -22 (Invalid argument)\n")) << r.err;
}

// The same for the driver's own answer: outside the emulator the driver node
// is the sandbox's null device, which knows no command.
TEST(VekarctlExitCodes, FailureOutsideTheEmulatorShowsTheDriversErrnoText) {
  Output r = ctl_test::ctl_without_emu("enable-ssr");
  EXPECT_TRUE(contains(r.err, "vekarctl: enable-ssr: vekar_enable_ssr: error -25 (Inappropriate ioctl for device)\n"))
      << r.err;
}

// Every subcommand's own help: "CMD --help" and "help CMD" print its usage to
// stdout and exit 0; a group without a subcommand lists the group.
TEST(VekarctlExitCodes, HelpOfEachSubcommand) {
  Output list = ctl_test::run_split(vekar_test::vekarctl_command() + " --help");
  EXPECT_EQ(list.status, 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(contains(list.out, std::string("\n  ") + c.command)) << list.out;
    for (const std::string& form : {std::string(c.command) + " --help", "help " + std::string(c.command)}) {
      Output r = ctl_test::run_split(vekar_test::vekarctl_command() + " " + form);
      EXPECT_EQ(r.status, 0) << form;
      EXPECT_EQ(r.out.find(std::string("usage: vekarctl ") + c.command), 0u) << r.out;
      EXPECT_TRUE(contains(r.out, "Exit status: 0 success")) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  Output group = ctl_test::run_split(vekar_test::vekarctl_command() + " iar");
  EXPECT_EQ(group.status, 2);
  EXPECT_TRUE(contains(group.err, "usage: vekarctl iar SUBCOMMAND")) << group.err;
  EXPECT_TRUE(contains(group.err, "  iar boot-check")) << group.err;
  group = ctl_test::run_split(vekar_test::vekarctl_command() + " iar --help");
  EXPECT_EQ(group.status, 0);
  EXPECT_TRUE(contains(group.out, "  iar update")) << group.out;
}

}  // namespace
