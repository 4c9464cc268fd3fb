// vekarctl load-app, reset-app-props and app-loaded CHANNEL under vekar-emu:
// each vekarctl is a process of its own in one sandbox with one emulated SP,
// so the app one of them loads is loaded for the next, until the SP restarts,
// and the loaded-app property one of them writes is what the next one reads.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"

namespace {

using vekar_test::RunResult;
using vekar_test::run_command;
using vekar_test::without_log;

// The identifier of "sampleapp1" as the emulated SP forms it (FNV-1a).
std::string id_of_sampleapp1() {
  uint32_t id = 0x811C9DC5u;
  for (unsigned char c : std::string("sampleapp1")) id = (id ^ c) * 0x01000193u;
  char hex[9];
  snprintf(hex, sizeof(hex), "%08x", id);
  return hex;
}

TEST(VekarctlApps, LoadTwiceResetAndAsk) {
  const std::string kId = id_of_sampleapp1();
  const std::string ctl = vekar_test::vekarctl_command();
  const std::string app = "/vendor/firmware_mnt/image/sampleapp1.sig";
  const std::string script = ctl + " load-app sampleapp1 " + app + "; echo status $?; " + ctl + " load-app sampleapp1 " +
                             app + "; echo status $?; " + ctl + " app-loaded sampleapp1; " + ctl +
                             " reset-app-props; " + ctl + " app-loaded sampleapp1; " + ctl + " restart-sp; " + ctl + " app-loaded sampleapp1; " + ctl +
                             " load-app x; echo status $?";
  RunResult r = run_command(vekar_test::vekar_emu_shell("apps-state", script));
  EXPECT_EQ(without_log(r.out),
            "app sampleapp1 loaded\n"
            "status 0\n"
            "vekarctl: load-app sampleapp1: vekar_load_app: error -8 (the app of sampleapp1 is loaded already (its "
            "loaded-app property is set; after an SP restart vekarctl reset-app-props clears it))\n"
            "status 1\n"
            // One SP serves the sandbox's processes: the load holds in the
            // next process, the property is the library's own.
            "app sampleapp1 (0x" + kId + ") is loaded; its loaded-app property says loaded\n"
            "loaded-app properties reset\n"
            "app sampleapp1 (0x" + kId + ") is loaded; its loaded-app property says not loaded\n"
            // A restart forgets every load.
            "SP restart requested (not waited for: vekarctl wait-link-up waits until the SP is up again)\n"
            "app sampleapp1 (0x" + kId + ") is not loaded; its loaded-app property says not loaded\n"
            "vekarctl: load-app: 1 argument (x) where it takes CHANNEL FILE [--from-memory]\n"
            "usage: vekarctl load-app CHANNEL FILE [--from-memory]\n"
            "status 2\n")
      << r.out;
  RunResult help = run_command(ctl + " --help");
  for (const char* usage : {"load-app CHANNEL FILE", "reset-app-props", "app-loaded UUID|CHANNEL"}) {
    EXPECT_NE(help.out.find(usage), std::string::npos) << usage;
  }
}

}  // namespace
