// A daemon that is not root, as on a device: the nodes are 0660 for owner
// system and the daemon's group whatever the umask, `vekar-emu run --daemon
// UID:GID` gives the database directories to the daemon and records it in
// the state directory, and the whole IAR lifecycle runs as uid 1000.
#include <gtest/gtest.h>

#include <string>

#include "run_command.h"

namespace {

using vekar_test::RunResult;
using vekar_test::run_command;

const std::string kEmu = vekar_test::vekar_emu_command();
const std::string kCtl = vekar_test::vekarctl_command();

// `script` as uid 1000 (group GID only) under vekar-emu run with `options`.
RunResult as_daemon(const std::string& state, const std::string& options, const std::string& gid,
                    const std::string& script) {
  return run_command(kEmu + " run --state /.vekar-emu/" + state + " " + options + " -- " +
                     vekar_test::host_command("setpriv --reuid 1000 --regid " + gid + " --clear-groups sh -c 'V=\"" +
                                              kCtl + "\"; " + script + "'"));
}

TEST(VekarEmuDaemon, NodesAndDatabaseDirectoriesAreTheDaemons) {
  struct Case {
    const char* umask;
    const char* options;
    const char* nodes;  // mode, owner, group of each node
    const char* dirs;   // of each database directory
  };
  const Case cases[] = {
      {"000", "", "660 1000 1000", "771 0 0"},
      {"077", "--daemon 1000:1234", "660 1000 1234", "770 1000 1234"},
      // The record of the run before.
      {"022", "", "660 1000 1234", "770 1000 1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask + " " + c.options);
    const RunResult r = run_command(
        "umask " + std::string(c.umask) + "; " + kEmu + " run --state /.vekar-emu/daemon-modes " + c.options +
        " -- " +
        vekar_test::host_command("stat -c \"%a %u %g\" /dev/vekar /dev/sp_kernel /dev/tevo_utils "
                                 "/mnt/vendor/persist/iar_db /mnt/vendor/kivnvm/iar_db"));
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string n = std::string(c.nodes) + "\n", d = std::string(c.dirs) + "\n";
    EXPECT_EQ(r.out, n + n + n + d + d);
  }
  EXPECT_EQ(run_command("cat /.vekar-emu/daemon-modes/daemon").out, "1000:1234\n");
  const RunResult bad = run_command(kEmu + " run --state /.vekar-emu/daemon-modes --daemon system -- true");
  EXPECT_EQ(bad.status, 2) << bad.out;
  EXPECT_NE(bad.out.find("--daemon takes UID:GID (numbers), not 'system'"), std::string::npos) << bad.out;
}

TEST(VekarEmuDaemon, TheLifecycleRunsAsUid1000) {
  // Activation, the boot check and a load, in the first run that names the
  // daemon.
  RunResult r = as_daemon("daemon-life", "--daemon 1000:1000", "1000",
                          "id -u; $V iar activate --app sampleapp1=/vendor/firmware_mnt/image/sampleapp1.sig && "
                          "$V iar boot-check && $V load-app sampleapp1 /vendor/firmware_mnt/image/sampleapp1.sig && "
                          "$V send sampleapp1 0102");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vekar_test::without_log(r.out),
            "1000\nIAR activated (1 3rd-party app)\nIAR boot check passed\napp sampleapp1 loaded\n0102\n");
  // An update and a recovery in a run that takes the daemon from the record.
  ASSERT_EQ(run_command(kEmu + " images --state /.vekar-emu/daemon-life --version 2 --uefi-apps 2").status, 0);
  r = as_daemon("daemon-life", "", "1000",
                "$V iar update && $V iar boot-check && $V iar set-state 0 && $V iar recovery-needed && "
                "$V iar recover && $V iar state && $V iar boot-check");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vekar_test::without_log(r.out),
            "7 updated images\nCALC_CMAC status 0x14d8\nnew CMACs stored, SP reset\nIAR boot check passed\n"
            "IAR state file set to 0\nIAR recovery needed\nIAR database recovered\nIAR state 3 (activated)\n"
            "IAR boot check passed\n");
}

}  // namespace
