// A signal sent to `vekar-emu run` reaches its command, as if vekar-emu were
// the command: SIGINT and SIGQUIT (from kill, not the terminal's, which
// reach the command by themselves), SIGTERM and SIGHUP.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"

namespace {

TEST(VekarEmuSignals, ASignalToTheRunReachesTheCommand) {
  for (const char* sig : {"INT", "QUIT", "TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    const std::string s = sig;
    const std::string state = "/.vekar-emu/signal-" + s;
    // The command says it is ready through the SP's part of the state
    // directory, which the sandbox shares with the outside.
    const std::string command = "trap \"echo got " + s + "; exit 0\" " + s +
                                "; touch /.vekar-emu/sp/ready; i=0; while [ $i -lt 200 ]; do sleep 0.05; "
                                "i=$((i+1)); done; echo not signalled";
    const vekar_test::RunResult r = vekar_test::run_command(
        vekar_test::vekar_emu_run("signal-" + s) + vekar_test::host_command("sh -c '" + command + "'") +
        " & p=$!; i=0; until [ -e " + state + "/sp/ready ]; do i=$((i+1)); [ $i -lt 1500 ] || exit 9; sleep 0.02; "
        "done; kill -" + s + " $p; wait $p; echo status $?");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(vekar_test::without_log(r.out), "got " + s + "\nstatus 0\n");
  }
}

}  // namespace
