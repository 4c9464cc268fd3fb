// vekarctl's event, ssr-state and wait-link-up commands under the emulator.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"

namespace {

// Runs vekarctl in an emulator sandbox, one run per command line, and checks the exit status and
// printed text of its event, ssr-state and wait-link-up commands. A table of cases drives a single
// loop through this helper, which puts the emulator's run prefix in front of vekarctl and its
// arguments. The cases share the state name event-state.
vekar_test::RunResult run(const std::string& args) {
  return vekar_test::run_command(vekar_test::vekar_emu_run("event-state") + vekar_test::vekarctl_command() + " " +
                                 args);
}

TEST(EventCommands, ReportWhatTheLibraryAnswers) {
  struct Case {
    const char* args;
    int status;
    const char* output;
  };
  // Status 0 means the command worked, 1 that the library returned an error such as -110, and 2
  // that the command line was turned down with a usage text.
  const Case cases[] = {
      {"event query 0", 0, "event 0 is signalled"},  // the SP signals it at boot
      {"event query 1", 0, "event 1 is not signalled"},
      {"event signal 2", 0, "event 2 signalled"},
      {"event wait 0 5", 0, "event 0 signalled"},
      {"event wait 1", 1, "vekarctl: event wait 1: vekar_wait_for_nvm_ready: error -110 (Connection timed out)"},
      {"ssr-state on", 0, "device crash on SP restart on"},
      {"ssr-state off", 0, "device crash on SP restart off"},
      {"wait-link-up", 0, "SP link is up"},
      {"event query", 2, "usage: vekarctl event query ID\n"},
      {"event query -1", 2, "usage: vekarctl event query ID\n"},
      {"event signal 1 5", 2, "usage: vekarctl event signal ID\n"},
      {"event poke 1", 2, "vekarctl: event: unknown subcommand 'poke'\n\nusage: vekarctl event SUBCOMMAND"},
      {"ssr-state maybe", 2, "usage: vekarctl ssr-state on|off\n"},
      {"wait-link-up now", 2, "usage: vekarctl wait-link-up\n"},
  };
  for (const auto& c : cases) {
    vekar_test::RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ":\n" << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args << ":\n" << r.out;
  }
}

}  // namespace
