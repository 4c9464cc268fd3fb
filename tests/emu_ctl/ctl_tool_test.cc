// `vekar-emu ctl` and `vekar-emu join` as a user runs them, against the host
// of a `vekar-emu run` sandbox: what they change is what vekarctl sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "run_command.h"
#include "wait_until.h"

namespace {

using vekar_test::RunResult;
using vekar_test::run_command;

const std::string kEmu = vekar_test::vekar_emu_command();
const std::string kCtl = vekar_test::vekarctl_command();

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A script run by sh under `vekar-emu run`, with $EMU and $CTL set.
RunResult run_script(const std::string& state, const std::string& script) {
  return run_command("EMU='" + kEmu + "' CTL='" + kCtl + "' " + vekar_test::vekar_emu_shell(state, script));
}

TEST(CtlTool, CommandsInsideTheSandboxChangeWhatTheLibrarySees) {
  RunResult r = run_script("ctl-inside",
                           "$EMU ctl link down && $CTL link && $EMU ctl link up && $CTL link && "
                           "$EMU ctl fail send-message 1 EIO && ! $CTL send sp_echo 0102 && $CTL send sp_echo 0304 && "
                           "$EMU ctl reply sp_echo 1 code 0x0A0B0C0D && $CTL send sp_echo 01020304 && "
                           "$EMU ctl log 4");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "SP link is down\nSP link is up\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "error -5")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n0304\n0d0c0b0a\n")) << r.out;
  EXPECT_TRUE(contains(r.out, " send-message        sp_echo         timeout 5000 ms, 4 bytes -> 0\n")) << r.out;
}

// A daemon serving a channel in one process is reached from the shell: the
// SP side's request and the server's response.
TEST(CtlTool, ARequestReachesTheServerOfAnotherProcess) {
  RunResult r = run_script("ctl-request",
                           "$EMU ctl request xsrv 01 2>&1; "
                           "$CTL serve xsrv --count 1 >/dev/null & i=0; "
                           "until $EMU ctl request xsrv 0a0b0c 2>/dev/null; do "
                           "i=$((i+1)); [ $i -lt 500 ] || exit 9; sleep 0.02; done; wait");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "no AP side is registered on xsrv\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n0a0b0c\n")) << r.out;
}

TEST(CtlTool, ExitStatusesTellUsageFromFailure) {
  RunResult r = run_command(kEmu + " ctl --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: vekar-emu ctl [--state DIR] COMMAND [ARG...]\n", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.out, "\n  fail CODE COUNT|always ERRNO\n")) << r.out;

  // Usage errors need no host.
  for (const char* args : {"", " link sideways", " --bogus status", " nothing"}) {
    r = run_command(kEmu + " ctl" + args);
    EXPECT_EQ(r.status, 2) << args << ":\n" << r.out;
    EXPECT_TRUE(contains(r.out, "usage: vekar-emu ctl")) << args << ":\n" << r.out;
  }
  r = run_command(kEmu + " join --state /.vekar-emu/ctl-usage " + vekar_test::host_command("true"));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out.rfind("vekar-emu: '", 0), 0u) << r.out;
  EXPECT_TRUE(r.out.ends_with("' before --: the command goes after --\n"
                              "usage: vekar-emu join [--state DIR] -- COMMAND [ARG...]\n"))
      << r.out;
  // What was wrong comes first.
  struct Case {
    const char* args;
    const char* first_line;
  };
  const Case cases[] = {
      {" run --bogus -- true", "vekar-emu: unknown option '--bogus'\n"},
      {" run --state", "vekar-emu: --state needs a value\n"},
      {" run --state /.vekar-emu/ctl-usage", "vekar-emu: no command given (it goes after --)\n"},
  };
  for (const Case& c : cases) {
    r = run_command(kEmu + c.args);
    EXPECT_EQ(r.status, 2) << c.args << ":\n" << r.out;
    EXPECT_EQ(r.out.rfind(c.first_line, 0), 0u) << c.args << ":\n" << r.out;
  }

  r = run_script("ctl-status", "$EMU ctl app remove no_such_app");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "no SP app serves no_such_app\n");
  // In a sandbox without a host (this test's own).
  r = run_command(kEmu + " ctl status");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "vekar-emu ctl: no emulator host answers in this sandbox")) << r.out;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A second shell joins the sandbox while its command runs: the first sees the
// restarts the second made, and the second's event ends the first's wait.
TEST(CtlTool, ASecondShellJoinsTheRunningSandbox) {
  const std::string state = "/.vekar-emu/ctl-join";
  const std::string pid_file = state + "/host.pid";
  RunResult first{-1, {}};
  std::thread run([&] { first = run_script("ctl-join", "$CTL event wait 7 60 && $CTL sysparam read 2"); });
  ASSERT_TRUE(vekar_test::wait_until([&] { return exists(pid_file); }, std::chrono::seconds(30)));

  RunResult r = run_command(kEmu + " join --state " + state + " -- " + kEmu + " ctl restart");
  EXPECT_EQ(r.status, 0) << r.out;
  r = run_command(kEmu + " ctl --state " + state + " restart");  // joins by itself
  EXPECT_EQ(r.status, 0) << r.out;
  r = run_command(kEmu + " ctl --state " + state + " status");
  EXPECT_TRUE(contains(r.out, "boot count: 3\n")) << r.out;
  r = run_command(kEmu + " join --state " + state + " -- " + kCtl + " event signal 7");
  EXPECT_EQ(r.status, 0) << r.out;
  run.join();
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out.rfind("event 7 signalled\n", 0), 0u) << first.out;  // then the library's log
  EXPECT_TRUE(first.out.ends_with("\n0x00000003\n")) << first.out;          // boot 3, as the second saw

  // The run is over: no host, and its pid file is gone.
  EXPECT_FALSE(exists(pid_file));
  r = run_command(kEmu + " join --state " + state + " -- " + vekar_test::host_command("true"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "vekar-emu: no emulator host runs for " + state)) << r.out;
  r = run_command(kEmu + " ctl --state " + state + " status");
  EXPECT_EQ(r.status, 1) << r.out;
}

// A request still waiting for its response when the sandbox's command ends
// says that the sandbox went with it: the server is stopped (SIGSTOP), so the
// request waits until the run's shell exits. The server's pid comes out
// through the state directory (the SP's part of it); the test ends it.
TEST(CtlTool, ARequestWhenTheSandboxsCommandEndedSaysSo) {
  const std::string state = "/.vekar-emu/ctl-ended";
  const std::string pid_file = state + "/sp/server.pid";
  RunResult first{-1, {}};
  std::thread run([&] {
    first = run_script("ctl-ended",
                       "$CTL serve xstop >/dev/null 2>&1 & p=$!; i=0; "
                       "until $EMU ctl log | grep -q \"register .*xstop\"; do "
                       "i=$((i+1)); [ $i -lt 1500 ] || exit 9; sleep 0.02; done; "
                       "kill -STOP $p; echo $p > /.vekar-emu/sp/server.pid.new; "
                       "mv /.vekar-emu/sp/server.pid.new /.vekar-emu/sp/server.pid; sleep 1");
  });
  const bool stopped = vekar_test::wait_until([&] { return exists(pid_file); }, std::chrono::seconds(30));
  RunResult r = run_command(kEmu + " ctl --state " + state + " request xstop 01");
  run.join();
  const RunResult pid = run_command("cat " + pid_file);
  if (pid.status == 0) kill(static_cast<pid_t>(std::stol(pid.out)), SIGKILL);
  ASSERT_TRUE(stopped) << first.out;
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out,
            "vekar-emu ctl: the emulator host went away before it answered: the sandbox's command has ended, and "
            "its sandbox and SP with it\n");
}

TEST(CtlTool, AStalePidFileIsNoHost) {
  const std::string state = "/.vekar-emu/ctl-stale";
  struct Case {
    const char* pid;
    const char* message;
  };
  const Case cases[] = {
      {"999999999\n", "process 999999999 is gone"},
      {"1\n", "is not a vekar-emu host"},
      {"12ab\n", "does not hold a process id"},
  };
  ASSERT_EQ(run_command("mkdir -p " + state).status, 0);
  for (const Case& c : cases) {
    ASSERT_EQ(run_command("printf '" + std::string(c.pid) + "' > " + state + "/host.pid").status, 0);
    RunResult r = run_command(kEmu + " join --state " + state + " -- " + vekar_test::host_command("true"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, c.message)) << c.pid << ": " << r.out;
  }
}

}  // namespace
