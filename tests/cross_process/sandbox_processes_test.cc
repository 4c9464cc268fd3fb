// Processes of one `vekar-emu run` sandbox share one emulated SP and driver:
// real vekarctl and peer processes, each forwarding its device commands to
// the sandbox's emulator host.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "processes.h"
#include "run_command.h"

namespace {

using vekar_test::run_command;
using vekar_test::without_log;

std::string in_sandbox(const std::string& state, const std::string& script) {
  return vekar_test::vekar_emu_shell(state, script);
}

// What a process of the sandbox runs on: the emulator preloaded into it over
// the null device, or, in the real-kernel lane, the host's nodes through the
// kernel with nothing preloaded.
TEST(SandboxProcesses, TheProcessesReachTheHostAsTheModeSays) {
  auto r = run_command(in_sandbox("mode", "echo \"LD_PRELOAD=${LD_PRELOAD:-unset}\"; "
                                          "echo \"preload mapped: $(grep -c vekar_emu_preload /proc/self/maps)\"; "
                                          "stat -c \"%n %F %t:%T\" /dev/vekar /dev/tevo_utils"));
  const std::string out = without_log(r.out);
  if (vekar_test::kernel_lane()) {
    EXPECT_EQ(out,
              "LD_PRELOAD=unset\npreload mapped: 0\n"
              "/dev/vekar character special file f0:0\n/dev/tevo_utils character special file f0:2\n")
        << r.out;
  } else {
    EXPECT_NE(out.find("/libvekar_emu_preload.so"), std::string::npos) << r.out;
    EXPECT_NE(out.find("/dev/vekar character special file 1:3\n"), std::string::npos) << r.out;
  }
  printf("%s", out.c_str());

  // A process that joins the sandbox runs as its host serves it.
  const std::string emu = vekar_test::vekar_emu_command();
  const std::string state = "/.vekar-emu/mode-join";
  const std::string hold = "/dev/shm/mode-hold";
  auto joined = run_command(
      "mkfifo " + hold + "; " + emu + " run --state " + state + " -- " + vekar_test::host_command("sh -c 'read x || :'") +
      " <" + hold + " & run=$!; exec 3>" + hold + "; until [ -e " + state + "/host.pid ]; do sleep 0.01; done; " +
      emu + " join --state " + state + " -- " +
      vekar_test::host_command(
          "sh -c 'echo \"joined: ${LD_PRELOAD:-unset}, $(grep -c vekar_emu_preload /proc/self/maps)\"'") +
      "; exec 3>&-; wait $run");
  const std::string joined_out = without_log(joined.out);
  if (vekar_test::kernel_lane()) {
    EXPECT_EQ(joined_out, "joined: unset, 0\n") << joined.out;
  } else {
    EXPECT_NE(joined_out.find("/libvekar_emu_preload.so, "), std::string::npos) << joined.out;
  }
  EXPECT_EQ(joined.status, 0) << joined.out;
  printf("%s", joined_out.c_str());
}

TEST(SandboxProcesses, AnAppLoadedByOneProcessAnswersTheNext) {
  const std::string ctl = vekar_test::vekarctl_command();
  auto r = run_command(in_sandbox("load-talk", ctl + " load-app sampleapp1 /vendor/firmware_mnt/image/sampleapp1.sig; " +
                                                   ctl + " send sampleapp1 0a0b0c0d; echo status $?"));
  EXPECT_EQ(without_log(r.out), "app sampleapp1 loaded\n0a0b0c0d\nstatus 0\n") << r.out;
  EXPECT_EQ(r.status, 0);
}

// One registration per name across processes, and a killed holder's is
// released (the host learns of the death asynchronously: the second register
// retries while the name is busy, up to 10 s).
TEST(SandboxProcesses, OneRegistrationPerNameAndAKilledHoldersIsReleased) {
  const std::string peer = xproc::peer_command();
  const std::string script = "mkfifo /dev/shm/held; " + peer + " hold xname >/dev/shm/held & holder=$!; "
                             "read line </dev/shm/held; echo $line; " + peer + " register xname; "
                             "{ kill -9 $holder; wait $holder; } 2>/dev/null; " + peer + " register xname 10000";
  auto r = run_command(in_sandbox("registrations", script));
  EXPECT_EQ(without_log(r.out), "held\nregister xname: -16\nregister xname: 0\n") << r.out;
}

// A forked child does not use its parent's connections: it is a process of
// its own for the driver, whose registration dies with it.
TEST(SandboxProcesses, AForkedChildIsAProcessOfItsOwn) {
  auto r = run_command(in_sandbox("fork", xproc::peer_command() + " fork-register xfork"));
  EXPECT_EQ(without_log(r.out), "child registered: yes\nregister xfork: 0\n") << r.out;
}

// A node descriptor is classified once, while its number stays open: every
// way of freeing the number makes the next command on it the kernel's again
// (a regular file took it, and answers as it did on its own number).
TEST(SandboxProcesses, ACommandOnAFreedAndReusedNodeNumberGoesToTheKernel) {
  auto r = run_command(in_sandbox("reused", xproc::peer_command() + " reused-numbers"));
  EXPECT_EQ(without_log(r.out),
            "close: 0 then the file's\n"
            "dup2: 0 then the file's\n"
            "close_range: 0 then the file's\n"
            "closefrom: 0 then the file's\n"
            "fclose: 0 then the file's\n")
      << r.out;
  EXPECT_EQ(r.status, 0);
}

// A process that closes every number from 3 up, after its first command,
// keeps its connections to the host: its next commands are served.
TEST(SandboxProcesses, ClosingEveryNumberLeavesTheProcessItsHost) {
  auto r = run_command(in_sandbox("closes-all", xproc::peer_command() + " closes-all"));
  EXPECT_EQ(without_log(r.out), "closefrom: 0\nclose_range: 0\n") << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST(SandboxProcesses, ASignalInterruptsAForwardedWaitAndTheHostServesOn) {
  auto r = run_command(in_sandbox("signals", xproc::peer_command() + " interrupt"));
  EXPECT_EQ(without_log(r.out),
            "interrupted wait: -4\n"
            "next command served: yes\n"
            "restarting wait ended by the signals: no\n"
            "restarting wait: 0\n")
      << r.out;
  EXPECT_EQ(r.status, 0);
}

// A signal that comes while a new thread's first command is still
// connecting to the host comes during the command: its wait ends with EINTR,
// as if the signal had come once it was blocked. Many rounds, each signal at
// another point of the connecting. A signal that lands in the few
// instructions of the command's entry before the emulator holds signals back
// is handled before the command, as one before a system call's entry is, and
// the interrupted address (outside the peer's code) cannot tell it from one
// the command swallowed; a sanitizer's runtime, which delivers signals at its
// own points, widens that window. So a round or two of 100 may count; a
// swallowing connection counts about half of them.
TEST(SandboxProcesses, ASignalDuringAThreadsFirstConnectionInterruptsItsCommand) {
  auto r = run_command(in_sandbox("first-signals", xproc::peer_command() + " first-signals 100"));
  const std::string out = without_log(r.out);
  int swallowed = -1;
  ASSERT_EQ(sscanf(out.c_str(), "swallowed: %d", &swallowed), 1) << r.out;
  EXPECT_LE(swallowed, 2) << r.out;
  EXPECT_EQ(r.status, 0);
}

// A restart asked for right after the first registration with a restart
// callback reaches the callback once, also when the thread's first link-state
// wait reaches the host after the restart is over. Many rounds: the window is
// short.
TEST(SandboxProcesses, ARestartRightAfterTheFirstRegistrationReachesItsCallbackOnce) {
  auto r = run_command(in_sandbox("register-restart", xproc::peer_command() + " register-restart 40"));
  EXPECT_EQ(without_log(r.out), "missed: 0\n") << r.out;
  EXPECT_EQ(r.status, 0);
}

// The host's end counts: one that does not end cleanly (killed here; a
// sanitizer's report ends it so too) fails the run though the command
// succeeded.
TEST(SandboxProcesses, AHostThatDoesNotEndCleanlyFailsTheRun) {
  auto r = run_command(in_sandbox("host-end", "kill -9 $(" + xproc::peer_command() + " host-pid); echo done"));
  EXPECT_EQ(without_log(r.out), "done\nvekar-emu: the emulator host was killed by signal 9\n") << r.out;
  EXPECT_EQ(r.status, 1);
  auto clean = run_command(in_sandbox("host-end", "echo done"));
  EXPECT_EQ(without_log(clean.out), "done\n") << clean.out;
  EXPECT_EQ(clean.status, 0);
}

}  // namespace
