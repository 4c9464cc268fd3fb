// What vekarctl tells a new user: results that mean something specific say
// so, the library's own log only when asked for, the progress line cleared
// before any line of it, and a machine without the SP's device nodes told at
// once how to reach the emulated SP.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "ctl_run.h"
#include "emu/sandbox.h"
#include "json_reader.h"

namespace {

using ctl_test::contains;
using ctl_test::Output;

TEST(VekarctlMessages, ResultsSayWhatTheyMean) {
  struct Case {
    const char* args;
    int status;
    const char* err;  // what stderr says
  };
  const std::string app = "/vendor/firmware_mnt/image/sampleapp1.sig";
  // In this order, on one state directory.
  const Case cases[] = {
      {"iar state", 1,
       "vekarctl: iar state: iar_db_get_iar_state: error -2 (no IAR state file: IAR was never activated on "
       "this side (vekarctl iar activate))\n"},
      {"sysdata write 7 0a", 1,
       "vekarctl: sysdata write 7: vekar_sp_sysdata_write_ext: error -61 (the SP refused to write system data 7 "
       "(only ids 16 to 31 are written by the AP side))\n"},
      {"sysdata read 99 4", 1,
       "vekarctl: sysdata read 99: vekar_sp_sysdata_read_ext: error -61 (the SP refused to read system data 99 (no "
       "such data, or not 4 bytes of it))\n"},
      {"send 0123456789abcdef0123456789abcdef 01", 2,
       "vekarctl: send: channel name '0123456789abcdef0123456789abcdef' has 32 characters; at most 31 are taken\n"},
      {"serve 0123456789abcdef0123456789abcdef", 2, "has 32 characters; at most 31 are taken\n"},
      {"iar activate --app sampleapp1=/vendor/firmware_mnt/image/sampleapp1.sig", 0, ""},
      {"iar activate", 1,
       "vekarctl: iar activate: iar_activate_ex: error -22 (IAR is already activated (state 3); activation starts "
       "from state 0 (disabled) and finishes an interrupted one from state 1 (initialized))\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Output r = ctl_test::ctl_under_emu("messages", c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.err.find(c.err) != std::string::npos, true) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // A second load in the same sandbox.
  const std::string load = vekar_test::vekarctl_command() + " load-app sampleapp1 " + app;
  Output r2 = ctl_test::run_split(vekar_test::vekar_emu_shell("messages", load + " >/dev/null && " + load));
  EXPECT_EQ(r2.status, 1);
  EXPECT_EQ(r2.err,
            "vekarctl: load-app sampleapp1: vekar_load_app: error -8 (the app of sampleapp1 is loaded already (its "
            "loaded-app property is set; after an SP restart vekarctl reset-app-props clears it))\n");
  // The JSON message is the same text, with the errno.
  Output r = ctl_test::ctl_under_emu("messages", "--json iar activate");
  std::vector<json_test::Value> objects;
  std::string error;
  ASSERT_TRUE(json_test::read_lines(r.out, &objects, &error)) << error;
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["errno"].number, 22);
  EXPECT_EQ(objects[0]["message"].text,
            "IAR is already activated (state 3); activation starts from state 0 (disabled) and finishes an "
            "interrupted one from state 1 (initialized)");
}

// Errors that say what to do about them: a link that is down, a missing
// image file, a health check that does not exist, arguments of the wrong
// number, a restart that is not waited for, and results that mean only that
// IAR is not activated on this side.
TEST(VekarctlMessages, ErrorsSayWhatToDo) {
  struct Case {
    const char* script;  // $V is vekarctl, ctl the sandbox's vekar-emu ctl
    int status;          // of the last command
    const char* err;     // stderr, the whole of it
    const char* out;     // stdout
  };
  const Case cases[] = {
      {"ctl link down; $V send sp_echo 01", 1,
       "vekarctl: send: vekar_client_send_message_sync: error -107 (Transport endpoint is not connected: the SP "
       "link is down (the SP is restarting, or stopped); vekarctl wait-link-up waits until it is up again)\n",
       ""},
      {"ctl link down; $V health 5", 1,
       "vekarctl: health 5: vekar_check_sp_health: error -19 (No such device: the SP link is down (the SP is "
       "restarting, or stopped); vekarctl wait-link-up waits until it is up again)\n",
       ""},
      {"$V load-app sampleapp1 /vendor/no_such.sig", 1,
       "vekarctl: load-app sampleapp1: vekar_load_app: error -22 (cannot read the image file /vendor/no_such.sig "
       "(No such file or directory))\n",
       ""},
      {"$V health 6", 2,
       "vekarctl: health: there is no health check 6: the checks are 0 to 5\nusage: vekarctl health CHECK\n", ""},
      {"$V health 1 2", 2, "vekarctl: health: 2 arguments (1 2) where it takes CHECK\nusage: vekarctl health CHECK\n",
       ""},
      {"$V link now", 2, "vekarctl: link: 1 argument (now) where it takes none\nusage: vekarctl link\n", ""},
      {"$V send", 2,
       "vekarctl: send: arguments missing: it takes CHANNEL HEX [--timeout MS]\n"
       "usage: vekarctl send CHANNEL HEX [--timeout MS]\n",
       ""},
      {"$V restart-sp", 0, "",
       "SP restart requested (not waited for: vekarctl wait-link-up waits until the SP is up again)\n"},
      // Before activation the boot check and the update check have nothing
      // to check.
      {"$V iar boot-check", 1,
       "vekarctl: iar boot-check: iar_check_kiv_pbl_ce: error -22 (IAR was never activated on this side "
       "(vekarctl iar activate): the boot check has CMACs to compare only once it is)\n",
       ""},
      {"$V iar update", 0, "",
       "no updated images: IAR was never activated on this side (vekarctl iar activate), and updates are "
       "looked for only once it is\n"},
      {"$V iar set-state 1 >/dev/null; $V iar maintain", 1,
       "vekarctl: iar maintain: iar_maintain_database_sanity: error -22 (IAR is not activated on this side (its "
       "state is 1; vekarctl iar state): the database is kept up only once it is)\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string script = "V=\"" + vekar_test::vekarctl_command() + "\"; ctl() { " +
                               vekar_test::vekar_emu_command() + " ctl \"$@\" >/dev/null; }; " + c.script;
    Output r = ctl_test::run_split(vekar_test::vekar_emu_shell("advice", script));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// A usage error of a subcommand that gave no reason of its own says what was
// wrong (the arguments' number, or their form), in JSON as in text.
TEST(VekarctlMessages, EveryUsageErrorHasAJsonMessage) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"link now", "1 argument (now) where it takes none"},
      {"serve", "arguments missing: it takes CHANNEL [--count N]"},
      {"iar state now", "1 argument (now) where it takes none"},
      {"ssr-state maybe", "'maybe' is not what it takes: on|off"},
      {"health 1 2", "2 arguments (1 2) where it takes CHECK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Output r = ctl_test::run_split(vekar_test::vekarctl_command() + " --json " + c.args);
    EXPECT_EQ(r.status, 2);
    std::vector<json_test::Value> objects;
    std::string error;
    ASSERT_TRUE(json_test::read_lines(r.out, &objects, &error)) << error;
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["message"].text, c.message);
  }
}

// The library's log reaches stderr only with -v or ANDROID_LOG_TAGS set.
TEST(VekarctlMessages, TheLibrarysLogOnlyWhenAskedFor) {
  struct Case {
    const char* env;
    const char* args;
    const char* log;  // a part of the log's lines, or "" for none at all
  };
  const Case cases[] = {
      {"", "iar activate", ""},
      {"", "health 5", ""},
      {"", "-v iar activate", " I iarlib: "},
      {"ANDROID_LOG_TAGS='*:d' ", "health 5", " D vekarlib: "},
      {"ANDROID_LOG_TAGS='*:s' ", "-v iar activate", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + c.args);
    Output r = ctl_test::run_split(std::string(c.env) + vekar_test::vekar_emu_run("log-" + std::to_string(n++)) +
                                   vekar_test::vekarctl_command() + " " + c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.log[0] == '\0') {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(contains(r.err, c.log)) << r.err;
    }
  }
}

// Everything written to a terminal by `cmd`.
std::string on_terminal(const std::string& cmd) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "";
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(master);
  waitpid(pid, nullptr, 0);
  return text;
}

// With -v on a terminal, each line of the library's log starts a line of its
// own: the progress line is cleared before it, never written over.
TEST(VekarctlMessages, ProgressLineIsClearedBeforeEachLogLine) {
  const std::string text = on_terminal(vekar_test::vekar_emu_run("log-tty") + vekar_test::vekarctl_command() +
                                       " -v iar activate 2>&1");
  ASSERT_TRUE(contains(text, "activating IAR")) << text;
  ASSERT_TRUE(contains(text, "IAR activated")) << text;
  const std::regex log_line("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} +[0-9]+ +[0-9]+ [DIWE] [a-z]+: ");
  int lines = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), log_line); it != std::sregex_iterator(); ++it) {
    const size_t at = static_cast<size_t>(it->position());
    ++lines;
    const bool line_start = at == 0 || text[at - 1] == '\n' || text.compare(at - 4, 4, "\r\033[K") == 0;
    EXPECT_TRUE(line_start) << "a log line written over the progress line: "
                            << text.substr(at > 40 ? at - 40 : 0, 80);
  }
  EXPECT_GT(lines, 0) << text;
}

// Without the device nodes, a command that needs the SP says so at once and
// how to run it against the emulated SP; one that needs no SP works.
TEST(VekarctlMessages, NoDeviceNodesSaysHowToReachTheEmulatedSp) {
  ASSERT_EQ(emu::sandbox::set_node(emu::sandbox::Node::Control, emu::sandbox::NodeKind::Missing), 0);
  ASSERT_EQ(emu::sandbox::set_node(emu::sandbox::Node::SpKernel, emu::sandbox::NodeKind::Missing), 0);
  struct Case {
    const char* args;
    int status;
  };
  const Case cases[] = {{"link", 1}, {"send sp_echo 01", 1}, {"health 5", 1}, {"iar image-type sampleapp1", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Output r = ctl_test::ctl_without_emu(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 1) {
      EXPECT_TRUE(contains(r.err, ": the SP's device nodes are missing (/dev/vekar, /dev/sp_kernel); without an SP, "
                                  "run it against the emulated one: vekar-emu run -- vekarctl " +
                                      std::string(c.args) + " (error -19)\n"))
          << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
