// vekar-emu's state directory as a new user meets it: what --state takes and
// refuses, one live sandbox per directory, what is left after a killed run,
// and `vekar-emu images`. Every state directory lives in this test's own
// sandbox (below /.vekar-emu).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "run_command.h"

namespace {

using vekar_test::RunResult;
using vekar_test::run_command;

const std::string kEmu = vekar_test::vekar_emu_command();
const std::string kCtl = vekar_test::vekarctl_command();

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A shell script, with what all of it prints.
RunResult run_script(const std::string& script) { return run_command("{ " + script + "; } 2>&1"); }

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(VekarEmuState, WhatStateTakesAndRefuses) {
  struct Case {
    const char* name;
    const char* prepare;  // shell commands on the directory $S before the run
    int status;
    const char* output;   // part of what the run prints
    bool images;          // the sample images are in $S/image afterwards
  };
  const Case cases[] = {
      {"new", "", 0, "tevo1t.b01", true},
      {"empty", "mkdir -p $S", 0, "tevo1t.b01", true},
      {"images-removed", "mkdir -p $S/image $S/sp", 0, "tevo1t.b01", true},
      {"unrelated", "mkdir -p $S && echo notes > $S/notes.txt", 1,
       "is not a state directory of vekar-emu (it holds 'notes.txt' and no sp, persist, kivnvm or image); give a "
       "new or empty directory",
       false},
      {"read-only", "mkdir -p $S", 1, "is not writable: Read-only file system", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = std::string("/.vekar-emu/state-") + c.name;
    ASSERT_EQ(run_command("S=" + state + "; " + c.prepare + " true").status, 0);
    const bool read_only = std::string(c.name) == "read-only";
    if (read_only) {
      ASSERT_EQ(mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr), 0);
      ASSERT_EQ(mount(nullptr, state.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    }
    RunResult r = run_command(kEmu + " run --state " + state + " -- " +
                              vekar_test::host_command("ls /vendor/firmware_mnt/image"));
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(contains(r.out, c.output)) << r.out;
    EXPECT_FALSE(contains(r.out, "cannot enter the sandbox")) << r.out;
    EXPECT_EQ(exists(state + "/image/tevo1t.b01"), c.images);
    if (c.status != 0) {
      EXPECT_FALSE(exists(state + "/sp")) << "a refused directory was filled";
    }
    if (read_only) umount(state.c_str());
  }
  EXPECT_TRUE(exists("/.vekar-emu/state-unrelated/notes.txt"));
}

// A second run on a directory that one runs on is refused, naming the host
// and the join command; the first keeps its pid file, so the second shell
// still joins it.
TEST(VekarEmuState, OneLiveSandboxPerStateDirectory) {
  const std::string state = "/.vekar-emu/state-locked";
  const std::string script = kEmu + " run --state " + state + " -- " + kCtl + " event wait 7 30 & first=$!; " +
                             "until [ -e " + state + "/host.pid ]; do sleep 0.01; done; " + kEmu + " run --state " +
                             state + " -- " + vekar_test::host_command("echo second ran") + "; echo \"second: $?\"; " +
                             "echo \"host: $(cat " + state + "/host.pid)\"; " + kEmu + " join --state " + state +
                             " -- " + kCtl + " event signal 7 >/dev/null; echo \"join: $?\"; " +
                             "wait $first; echo \"first: $?\"";
  RunResult r = run_script(script);
  const std::string host = r.out.substr(r.out.find("host: ") + 6, r.out.find('\n', r.out.find("host: ")) -
                                                                      r.out.find("host: ") - 6);
  EXPECT_TRUE(contains(r.out, "vekar-emu: a sandbox already runs for " + state + " (its emulator host is process " +
                                  host + "); run a command in it with: vekar-emu join --state " + state +
                                  " -- COMMAND\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "second ran")) << r.out;
  EXPECT_TRUE(contains(r.out, "second: 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "join: 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "first: 0\n")) << r.out;
  EXPECT_FALSE(exists(state + "/host.pid"));
}

// After `kill -9` of a run its pid file is left behind; once its host is
// gone too (its lock free), ctl and join call it stale, and the next run
// takes the directory over.
TEST(VekarEmuState, AKilledRunLeavesAStalePidFileThatTheNextRunTakesOver) {
  const std::string state = "/.vekar-emu/state-killed";
  const std::string script =
      kEmu + " run --state " + state + " -- " + vekar_test::host_command("sleep 30") + " & run=$!; " +
      "until [ -e " + state + "/host.pid ]; do sleep 0.01; done; kill -9 $run; wait $run 2>/dev/null; " +
      "flock " + state + "/host.lock true; [ -e " + state + "/host.pid ] && echo left; " +
      kEmu + " ctl --state " + state + " status; echo \"ctl: $?\"; " +
      kEmu + " run --state " + state + " -- " + kEmu + " ctl status; echo \"run: $?\"";
  RunResult r = run_script(script);
  EXPECT_TRUE(contains(r.out, "left\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "vekar-emu: no emulator host runs for " + state + " (stale " + state +
                                  "/host.pid: process "))
      << r.out;
  EXPECT_FALSE(contains(r.out, "/root")) << r.out;
  EXPECT_TRUE(contains(r.out, "ctl: 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "link: up")) << r.out;
  EXPECT_TRUE(contains(r.out, "run: 0\n")) << r.out;
}

TEST(VekarEmuImages, RefusesWhatActivationCannotTake) {
  const std::string state = "/.vekar-emu/state-images";
  struct Case {
    const char* args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"", 2, "vekar-emu images: nothing to write: give --version, --uefi-apps or --macch-version\nusage:"},
      {"--uefi-apps 6", 2, "vekar-emu images: --uefi-apps 6: activation takes at most 5 3rd-party UEFI apps"},
      {"--uefi-apps -1", 2, "vekar-emu images: --uefi-apps '-1' is not a count"},
      {"--uefi-apps 2x", 2, "vekar-emu images: --uefi-apps '2x' is not a count"},
      {"--version abc", 2, "vekar-emu images: --version 'abc': a version is a number"},
      {"--macch-version 1.5", 2, "vekar-emu images: --macch-version '1.5': a version is a number"},
      {"--version", 2, "vekar-emu images: --version needs a value"},
      {"--uefi-apps 2", 0,
       "wrote /.vekar-emu/state-images/image/tevo1t.b01 (", },
      {"--version 3 --uefi-apps 5 --macch-version 2", 0,
       "; /vendor/firmware_mnt/image/tevo1t.b01 in the sandbox)\nwrote /.vekar-emu/state-images/image/macch1t.sig ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = run_command(kEmu + " images --state " + state + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(contains(r.out, c.output)) << r.out;
  }
  // The most it takes, activation takes.
  RunResult r = run_command(vekar_test::vekar_emu_run("state-images") + kCtl + " iar activate");
  EXPECT_EQ(r.status, 0) << r.out;
  r = run_command(vekar_test::vekar_emu_run("state-images") + kCtl + " iar record uefi4");
  EXPECT_EQ(r.status, 0) << r.out;
}

// vekar-emu images signs with the state directory's vendor key, made with
// the state; --badly-signed with another key, whose images the SP refuses
// (-14). A state directory made before images were signed (a device key, no
// vendor key) keeps working: its images are written unsigned and its SP
// authenticates none.
TEST(VekarEmuImages, SignsWithTheStateDirectorysVendorKeyOrBadly) {
  const std::string macch = " /vendor/firmware_mnt/image/macch1t.sig";
  struct Case {
    const char* name;
    const char* prepare;  // shell commands on the directory $S first
    const char* args;
    const char* images_output;
    const char* load_output;  // what the load of the written image prints
  };
  const Case cases[] = {
      {"signed", "", "--macch-version 2", "macch1t.sig (", "app signed loaded"},
      {"badly-signed", "", "--macch-version 2 --badly-signed", "in the sandbox), badly signed",
       "vekar_load_app: error -14"},
      {"before-signing", "mkdir -p $S/sp && head -c 16 /dev/urandom > $S/sp/device_key;", "--macch-version 2",
       "the state directory has no vendor key (made before images were signed): its SP authenticates no image, "
       "and these are written unsigned",
       "app before-signing loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = std::string("/.vekar-emu/state-signed-") + c.name;
    ASSERT_EQ(run_command("S=" + state + "; " + c.prepare + " true").status, 0);
    RunResult r = run_command(kEmu + " images --state " + state + " " + c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.images_output)) << r.out;
    r = run_script(kEmu + " run --state " + state + " -- " + kCtl + " load-app " + c.name + macch);
    EXPECT_TRUE(contains(r.out, c.load_output)) << r.out;
    EXPECT_EQ(exists(state + "/sp/vendor_key"), std::string(c.name) != "before-signing");
  }
}

// The firmware file that is not a regular file: the SP boots without its
// CMACs instead of blocking on it (a FIFO) or reading for ever (a device).
TEST(VekarEmuState, AFirmwareFileThatIsNoRegularFileDoesNotHoldTheBoot) {
  struct Case {
    const char* name;
    const char* make;  // makes $F, the firmware file's place
  };
  const Case cases[] = {
      {"fifo", "mkfifo $F"},
      {"device", "ln -s /dev/zero $F"},
      {"directory", "mkdir $F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = std::string("/.vekar-emu/state-fw-") + c.name;
    ASSERT_EQ(run_command(kEmu + " run --state " + state + " -- " + vekar_test::host_command("true")).status, 0);
    ASSERT_EQ(run_command("F=" + state + "/image/tevo1t.b01; rm $F && " + c.make).status, 0);
    RunResult r = run_script("timeout 30 " + kEmu + " run --state " + state + " -- " + kCtl + " link");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "SP link is up\n");
  }
}

}  // namespace
