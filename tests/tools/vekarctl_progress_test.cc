// Progress of vekarctl's long operations: drawn on stderr only when stderr is
// a terminal (here a pseudo-terminal), redrawn in place and cleared before
// the result; nothing at all when stderr is a pipe.
#include <errno.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ctl_run.h"

namespace {

using ctl_test::contains;

TEST(VekarctlProgress, QuietWhenStderrIsNotATerminal) {
  for (const char* args : {"iar activate", "wait-link-up", "event wait pil-called 1", "iar update", "reset-sp",
                           "watch-restart sp_echo --timeout 20"}) {
    SCOPED_TRACE(args);
    ctl_test::Output r = ctl_test::ctl_under_emu("progress-state", args);
    EXPECT_FALSE(contains(r.err, "\r")) << r.err;
    EXPECT_FALSE(contains(r.err, "\033[")) << r.err;
    EXPECT_FALSE(contains(r.err, "0.0s")) << r.err;
    EXPECT_FALSE(contains(r.out, "0.0s")) << r.out;
  }
}

// Everything a command wrote to the terminal it ran on, and its exit status.
struct TerminalRun {
  int status = -1;
  std::string text;
};

TerminalRun run_on_terminal(const std::string& cmd) {
  TerminalRun t;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return t;
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0) {
      t.text.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the last process on the terminal has closed it
    }
  }
  close(master);
  int st = 0;
  if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) t.status = WEXITSTATUS(st);
  return t;
}

TEST(VekarctlProgress, DrawnAndClearedOnATerminal) {
  struct Case {
    const char* args;
    const char* what;
    const char* result;
  };
  const Case cases[] = {
      {"wait-link-up", "waiting for the SP link", "SP link is up"},
      {"iar activate", "activating IAR", "IAR activated"},
      {"reset-sp", "resetting the SP", "SP reset and restarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    TerminalRun t = run_on_terminal(vekar_test::vekar_emu_run("progress-tty") + vekar_test::vekarctl_command() + " " +
                                    c.args + " 2>&1");
    EXPECT_EQ(t.status, 0) << t.text;
    // The first frame at once, then the line cleared before the result.
    const size_t frame = t.text.find(std::string("\r\033[K| ") + c.what + " 0.0s");
    ASSERT_NE(frame, std::string::npos) << t.text;
    const size_t cleared = t.text.rfind("\r\033[K", t.text.find(c.result));
    ASSERT_NE(cleared, std::string::npos) << t.text;
    EXPECT_GT(cleared, frame) << t.text;
    EXPECT_TRUE(contains(t.text.substr(cleared), c.result)) << t.text;
  }
  // On a terminal stdout too, the JSON output is the object alone.
  TerminalRun t = run_on_terminal(vekar_test::vekar_emu_run("progress-tty-json") + vekar_test::vekarctl_command() +
                                  " --json wait-link-up 2>/dev/null");
  EXPECT_EQ(t.status, 0) << t.text;
  EXPECT_EQ(t.text.find("{\"command\":\"wait-link-up\","), 0u) << t.text;
  EXPECT_EQ(t.text.find('\n'), t.text.size() - 1) << t.text;
}

}  // namespace
