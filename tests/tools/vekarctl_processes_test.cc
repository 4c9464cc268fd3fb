// vekarctl across the processes of one sandbox, which share its SP: a
// restart watcher is notified of another process's restart.
#include <gtest/gtest.h>

#include <string>

#include "ctl_run.h"

namespace {

using ctl_test::contains;

const std::string kEmu = vekar_test::vekar_emu_command();

TEST(VekarctlProcesses, WatchRestartIsNotifiedOfAnotherProcesssRestart) {
  // The watcher and the restart are two processes of one sandbox: once the
  // watcher's notification thread waits on the link (a blocked waiter in the
  // host), a second process restarts the SP.
  const std::string ctl = vekar_test::vekarctl_command();
  const std::string script =
      ctl + " --json watch-restart sp_echo --timeout 10000 & pid=$!; n=0; until " + kEmu +
      " ctl status 2>/dev/null | grep -q \"blocked waiters: [1-9]\"; do n=$((n+1)); [ $n -lt 1000 ] || exit 9; " +
      "sleep 0.01; done; " + ctl + " restart-sp >&2 || exit 8; wait $pid";
  ctl_test::Output r = ctl_test::run_split(vekar_test::vekar_emu_shell("watch-restart", script));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"command\":\"watch-restart\",\"ok\":true,")) << r.out;
  EXPECT_TRUE(contains(r.out, "\"notified\":true")) << r.out;

  r = ctl_test::ctl_under_emu("watch-restart-quiet", "watch-restart sp_echo --timeout 30");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "vekarctl: watch-restart: no SP restart notified within 30 ms\n")) << r.err;
}

}  // namespace
