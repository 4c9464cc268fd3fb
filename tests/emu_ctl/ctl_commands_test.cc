// The ctl commands executed on the in-process emulator, their effects seen
// through the control API, the command log and raw driver commands.
#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <string>
#include <vector>

#include "ap_side.h"
#include "emu/control.h"
#include "emu/ctl.h"

namespace {

using emu::ctl::execute;
using emu::ctl::Result;
using Words = std::vector<std::string>;

// Executes a command that must succeed; its standard output.
std::string ok(const Words& args) {
  // `args` must not be empty, since its first word labels the failures. A failed check is reported
  // and the test goes on with whatever output there was.
  Result r = execute(args);
  EXPECT_EQ(r.status, emu::ctl::kOk) << args[0] << ": " << r.err;
  EXPECT_EQ(r.err, "") << args[0];
  return r.out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each link change is checked in three places: the control API, the status text and the driver's
// own link-state command. The restarts are then counted relative to the count at their start, so
// earlier boots do not matter.
TEST(CtlCommands, LinkAndRestartChangeWhatTheDriverReports) {
  ok({"link", "down"});
  EXPECT_FALSE(emu::link_up());
  EXPECT_TRUE(contains(ok({"status"}), "link: down\n"));
  emu_test::link_state_cmd cmd{100, 0, -1, 0};
  // The call itself succeeds while the link is down; the link's state comes back in `cmd_ret`,
  // which is 0 here.
  ASSERT_EQ(emu_test::control(emu_test::kLinkState, &cmd), 0);
  EXPECT_EQ(cmd.cmd_ret, 0);
  ok({"link", "up"});
  EXPECT_TRUE(emu::link_up());

  const uint64_t boots = emu::boot_count();
  ok({"restart"});  // returns once the SP is up again
  EXPECT_TRUE(emu::link_up());
  EXPECT_EQ(emu::boot_count(), boots + 1);
  ok({"restart", "--no-wait"});
  // With --no-wait the command may return before the SP is up, so the test waits here before it
  // reads the boot count.
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(10)));
  EXPECT_EQ(emu::boot_count(), boots + 2);
  const std::string status = ok({"status"});
  EXPECT_TRUE(contains(status, "link: up\nboot count: " + std::to_string(boots + 2) + "\n")) << status;
  EXPECT_TRUE(contains(status, "IAR state: " + std::to_string(emu::sp_iar_state()) + "\n")) << status;
}

// The boot time of a restart is the test's to choose: as long as a real SP's.
TEST(CtlCommands, BootTimeSetsHowLongTheSpTakesToComeUpAgain) {
  EXPECT_EQ(ok({"boot-time"}), "20 ms\n");
  ok({"boot-time", "400"});
  EXPECT_EQ(emu::boot_delay(), std::chrono::milliseconds(400));
  EXPECT_EQ(ok({"boot-time"}), "400 ms\n");
  // Only a lower bound is checked, on the steady clock: a slow machine may take longer than 400 ms
  // without failing the test, but a restart that ignores the setting is caught.
  const auto started = std::chrono::steady_clock::now();
  ok({"restart"});  // returns once the SP is up again
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_TRUE(emu::link_up());
  // With no boot time the boot is complete when the command returns, even with --no-wait, so the
  // count is read without a wait.
  ok({"boot-time", "0"});
  const uint64_t boots = emu::boot_count();
  ok({"restart", "--no-wait"});
  EXPECT_EQ(emu::boot_count(), boots + 1);  // booted at once
  for (const Words& bad : {Words{"boot-time", "abc"}, Words{"boot-time", "600001"}, Words{"boot-time", "1", "2"}}) {
    Result r = execute(bad);
    EXPECT_EQ(r.status, emu::ctl::kUsage) << bad[1];
    EXPECT_TRUE(contains(r.err, "usage: vekar-emu ctl boot-time [MS]\n")) << r.err;
  }
  // Puts back the 20 ms found at the start, so that tests run later in the same process do not
  // depend on this one.
  ok({"boot-time", "20"});
}

// An injected failure takes the place of the command's normal result. The two rules stand side by
// side, one for each command code, and do not use up each other's counts.
TEST(CtlCommands, InjectedFailuresHitTheNextCommandsOfTheirCode) {
  ASSERT_EQ(emu_test::register_channel(emu::kEchoChannel), 0);
  // By name and by number; the count runs out, "always" does not.
  ok({"fail", "send-message", "2", "EIO"});
  // 0xC02853F0 is the code the log names get-message, and 110 is ETIMEDOUT on Linux, so a code and
  // an errno can each be given as a number.
  ok({"fail", "0xC02853F0", "always", "110"});
  EXPECT_EQ(emu_test::send(emu::kEchoChannel, {1, 2, 3}), -EIO);
  EXPECT_EQ(emu_test::send(emu::kEchoChannel, {1, 2, 3}), -EIO);
  // The count of 2 was used up by the two sends above, so this one reaches the echo app and its
  // reply waits on the channel.
  EXPECT_EQ(emu_test::send(emu::kEchoChannel, {1, 2, 3}), 0);
  // The failed receives do not consume the waiting reply: once the rules are cleared, the next
  // receive still gets its three bytes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(emu_test::receive(emu::kEchoChannel, nullptr), -ETIMEDOUT);
  ok({"fail", "clear"});
  std::vector<uint8_t> reply;
  EXPECT_EQ(emu_test::receive(emu::kEchoChannel, &reply), 3);
  EXPECT_EQ(reply, (std::vector<uint8_t>{1, 2, 3}));
  emu_test::unregister_channel(emu::kEchoChannel);
}

// Overrides for one channel queue up and are used in the order they were given, each for its own
// count of replies. The five rules are therefore set first and the exchanges then go through them
// one by one.
TEST(CtlCommands, ReplyOverridesChangeTheNextReplies) {
  const std::vector<uint8_t> request = emu_test::words({0x11111111, 0x22222222, 0x33333333});
  // Three distinct words make it visible which part of the echo an override changed: the code
  // replaces the first word only, and the size cuts or extends the end.
  ok({"reply", emu::kEchoChannel, "1", "code", "-3"});
  // The 12-byte echo grows to 16 bytes with a zero word at its end, while the code 7 goes into its
  // first word.
  ok({"reply", emu::kEchoChannel, "1", "size", "16", "code", "0x7"});
  ok({"reply", emu::kEchoChannel, "1", "size", "4"});
  ok({"reply", emu::kEchoChannel, "1", "none"});
  ok({"reply", emu::kEchoChannel, "5", "code", "9"});

  EXPECT_EQ(emu_test::exchange(emu::kEchoChannel, request),
            emu_test::words({0xFFFFFFFD, 0x22222222, 0x33333333}));
  EXPECT_EQ(emu_test::exchange(emu::kEchoChannel, request),
            emu_test::words({7, 0x22222222, 0x33333333, 0}));
  // A size of 4 without a code keeps just the first word, with the value the app gave it.
  EXPECT_EQ(emu_test::exchange(emu::kEchoChannel, request), emu_test::words({0x11111111}));
  int rc = 0;
  // With "none" the request is taken but no reply comes, so the exchange ends only by its timeout;
  // 100 ms keeps the test short.
  EXPECT_TRUE(emu_test::exchange(emu::kEchoChannel, request, &rc, 100).empty());
  EXPECT_EQ(rc, -ETIMEDOUT);
  // The rule with code 9 still has all five of its uses here. The clear must drop it, or the next
  // reply would begin with 9 instead of equalling the request.
  ok({"reply", "clear"});
  EXPECT_EQ(emu_test::exchange(emu::kEchoChannel, request), request);
}

TEST(CtlCommands, ReplyDelaySendsTheNextRepliesLate) {
  ok({"reply", emu::kEchoChannel, "1", "delay", "300"});
  int rc = 0;
  // The exchange gives up after 100 ms, well before the 300 ms delay ends, so the reply is still
  // on its way when this returns.
  EXPECT_TRUE(emu_test::exchange(emu::kEchoChannel, {1}, &rc, 100).empty());
  EXPECT_EQ(rc, -ETIMEDOUT);
  // The late reply comes on the channel after all, ahead of the next one
  // (which then dies with that exchange's registration).
  EXPECT_EQ(emu_test::exchange(emu::kEchoChannel, {2}, &rc, 1000), std::vector<uint8_t>{1});
  EXPECT_EQ(emu_test::exchange(emu::kEchoChannel, {3}, &rc, 100), std::vector<uint8_t>{3});
  // 600000 ms, ten minutes, is accepted while 600001 is refused in the usage test. After the
  // clear, an exchange with a 100 ms timeout succeeds, which it could not if one of these three
  // delays remained.
  ok({"reply", emu::kEchoChannel, "3", "delay", "600000"});
  ok({"reply", "clear"});
  EXPECT_EQ(emu_test::exchange(emu::kEchoChannel, {4}, &rc, 100), std::vector<uint8_t>{4});
}

TEST(CtlCommands, AppsAreRemovedAndRestored) {
  ok({"app", "remove", emu::kEchoChannel});
  EXPECT_FALSE(emu::has_sp_app(emu::kEchoChannel));
  EXPECT_FALSE(emu_test::server_connected(emu::kEchoChannel));
  // The words are well formed, so the second removal gives kFailed with a reason and not kUsage
  // with the command's forms.
  Result again = execute({"app", "remove", emu::kEchoChannel});
  EXPECT_EQ(again.status, emu::ctl::kFailed);
  EXPECT_EQ(again.err, "no SP app serves sp_echo\n");
  ok({"app", "restore", emu::kEchoChannel});
  EXPECT_TRUE(emu_test::server_connected(emu::kEchoChannel));

  // An app loaded in this boot comes back as the echo app that served it.
  emu::mark_app_loaded("ctl_loaded");
  // Marking an app as loaded only records it; nothing serves its channel until the restore brings
  // in an echo app.
  EXPECT_FALSE(emu::has_sp_app("ctl_loaded"));
  ok({"app", "restore", "ctl_loaded"});
  EXPECT_EQ(emu_test::exchange("ctl_loaded", {4, 5}), (std::vector<uint8_t>{4, 5}));

  // A restore needs a name the emulator knows, either built in or loaded in this boot; for others
  // there is no app to bring back.
  Result none = execute({"app", "restore", "no_such_app"});
  EXPECT_EQ(none.status, emu::ctl::kFailed);
  EXPECT_EQ(none.err, "no_such_app is neither a built-in app nor loaded in this boot\n");
}

TEST(CtlCommands, EventsAreSignalledAndCleared) {
  // Event 9 must start out clear, or the check after the signal would prove nothing.
  EXPECT_FALSE(emu::event_signaled(9));
  ok({"event", "signal", "9"});
  EXPECT_TRUE(emu::event_signaled(9));
  ok({"event", "clear", "9"});
  EXPECT_FALSE(emu::event_signaled(9));
}

TEST(CtlCommands, TheLogShowsEachCommandReadably) {
  // The clear also restarts the numbering, which the full-text comparison below relies on: the
  // registration must be record 1.
  ok({"log", "clear"});
  EXPECT_TRUE(emu::command_log().empty());
  EXPECT_EQ(ok({"log"}), "");
  ok({"fail", "get-message", "1", "ETIMEDOUT"});
  ASSERT_EQ(emu_test::register_channel(emu::kEchoChannel), 0);
  ASSERT_EQ(emu_test::send(emu::kEchoChannel, std::vector<uint8_t>(64, 1)), 0);
  // This receive meets the injected failure, and the echoed 64 bytes stay waiting for the next
  // one. The log thus gets both forms of result: a negative errno with its name, and a byte count.
  ASSERT_EQ(emu_test::receive(emu::kEchoChannel, nullptr, 200, 500), -ETIMEDOUT);
  ASSERT_EQ(emu_test::receive(emu::kEchoChannel, nullptr, 200, 500), 64);
  emu_test::unregister_channel(emu::kEchoChannel);
  emu_test::control(0, nullptr);  // a code the driver does not know

  const std::string log = ok({"log"});
  EXPECT_EQ(log,
            "    1 control 0x402053EA register            sp_echo         record 32 bytes -> 0\n"
            "    2 control 0x402853ED send-message        sp_echo         timeout 1000 ms, 64 bytes -> 0\n"
            "    3 control 0xC02853F0 get-message         sp_echo         timeout 500 ms, room 200 bytes"
            " -> -110 ETIMEDOUT\n"
            "    4 control 0xC02853F0 get-message         sp_echo         timeout 500 ms, room 200 bytes -> 64\n"
            "    5 control 0x402053EB unregister          sp_echo         record 32 bytes -> 0\n"
            "    6 control 0x00000000                                     no record -> -25 ENOTTY\n");
  // A count limits the output to the newest records, which keep their own numbers. Of six records
  // the last two are 5 and 6, and the first line accounts for the other 6 - 2 = 4.
  EXPECT_EQ(ok({"log", "2"}),
            "(4 earlier records not shown)\n"
            "    5 control 0x402053EB unregister          sp_echo         record 32 bytes -> 0\n"
            "    6 control 0x00000000                                     no record -> -25 ENOTTY\n");
}

// The log is a ring: past its capacity the oldest records go, the numbering
// goes on, and a clear gives its memory back and starts the numbering anew.
TEST(CtlCommands, TheLogKeepsTheLastRecordsAndAClearFreesThem) {
  ok({"log", "clear"});
  constexpr size_t kBeyond = 5;
  // Going past the capacity by five must push out exactly the first five records.
  const size_t total = emu::kCommandLogCapacity + kBeyond;
  // Known codes that the driver refuses (no record): each shows its index in
  // its code, so that the records kept can be told apart.
  for (size_t i = 0; i < total; ++i) emu_test::control(static_cast<unsigned long>(i + 1), nullptr);
  uint64_t dropped = 0;
  const std::vector<emu::CommandRecord> log = emu::command_log(&dropped);
  ASSERT_EQ(log.size(), emu::kCommandLogCapacity);
  EXPECT_EQ(dropped, kBeyond);
  // The codes sent run from 1 to `total`. With codes 1 to 5 dropped, the oldest record kept has
  // code 6 and the newest has code `total`.
  EXPECT_EQ(log.front().code, kBeyond + 1);
  EXPECT_EQ(log.back().code, total);
  const std::string last = ok({"log", "1"});
  // The records not shown include those the ring has already dropped, so the number is `total` - 1
  // and not the capacity - 1.
  EXPECT_EQ(last.substr(0, last.find('\n') + 1),
            "(" + std::to_string(total - 1) + " earlier records not shown)\n");
  EXPECT_TRUE(contains(last, std::to_string(total) + " control ")) << last;

  // The heap's memory in use, in chunks and in mapped blocks (the ring's
  // storage is one large block); 0 where a sanitizer's allocator serves.
  auto heap_in_use = [] {
    // glibc counts chunks in use in `uordblks` and separately mapped blocks in `hblkhd`. A large
    // allocation may be in either, so both are added.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  // Taken just before the clear. The copy of the records in `log` is alive at both measurements,
  // so it cancels out of the difference.
  const size_t in_use = mallinfo2().uordblks != 0 ? heap_in_use() : 0;
  ok({"log", "clear"});
  EXPECT_TRUE(emu::command_log(&dropped).empty());
  EXPECT_EQ(dropped, 0u);
  if (in_use != 0) {
    // The ring's own storage: every record's size, whatever the word size.
    EXPECT_GE(in_use - heap_in_use(), emu::kCommandLogCapacity * sizeof(emu::CommandRecord));
  }
  // After the clear a new record gets number 1, with no line about earlier ones.
  emu_test::control(0, nullptr);
  EXPECT_EQ(ok({"log"}), "    1 control 0x00000000                                     no record -> -25 ENOTTY\n");
}

TEST(CtlCommands, AppsListsTheLoadedApps) {
  ok({"restart"});  // a restart empties the list
  EXPECT_EQ(ok({"apps"}), "no app loaded in this boot\n");
  emu::mark_app_loaded("ctl_app");
  char id[16];
  // The identifier prints as "0x" and eight hex digits, ten characters and the terminator, which
  // fit in the 16 bytes. It is taken from the API so that the test holds no fixed value.
  snprintf(id, sizeof(id), "0x%08X", emu::app_identifier("ctl_app"));
  // The app was only marked as loaded, without an image, so both sizes are 0 and its 16-byte CMAC
  // shows as 32 zeros.
  EXPECT_EQ(ok({"apps"}), std::string("NAME            ID              IMAGE     BUFFER  CMAC\n") +
                              "ctl_app         " + id + "          0          0  " + std::string(32, '0') + "\n");
}

// Words that match none of a command's forms change nothing and give its usage.
TEST(CtlCommands, BadWordsGiveTheCommandsUsage) {
  struct Case {
    Words args;
    // The expected beginning of the error text. Where one row already spells out a command's
    // usage, the others give only enough to tell which command's usage came.
    const char* err_start;
  };
  const std::string long_name(32, 'c');
  // Many rows sit just outside a range: 4294967296 is 2^32, -2147483649 is one below the smallest
  // 32-bit signed value, and 8194 hex digits are 4097 bytes, the same size that "reply" refuses.
  // "010" fails for its odd number of digits and "0g" for a digit that is not hex.
  const Case cases[] = {
      {{}, "usage: vekar-emu ctl [--state DIR] COMMAND [ARG...]\n\ncommands:\n"},
      {{"bogus"}, "vekar-emu ctl: unknown command 'bogus'\n\nusage: vekar-emu ctl [--state DIR] COMMAND"},
      {{"status", "now"}, "usage: vekar-emu ctl status\n"},
      {{"restart", "now"}, "usage: vekar-emu ctl restart [--no-wait]\n"},
      {{"link"}, "usage: vekar-emu ctl link up|down\n"},
      {{"link", "sideways"}, "usage: vekar-emu ctl link up|down\n"},
      {{"fail", "send-message", "0", "EIO"}, "usage: vekar-emu ctl fail CODE COUNT|always ERRNO\n"},
      {{"fail", "no-such-code", "1", "EIO"}, "usage: vekar-emu ctl fail"},
      {{"fail", "send-message", "1", "ENOTANERRNO"}, "usage: vekar-emu ctl fail"},
      {{"fail", "send-message", "1", "0"}, "usage: vekar-emu ctl fail"},
      {{"fail", "0x1FFFFFFFF", "1", "EIO"}, "usage: vekar-emu ctl fail"},
      {{"fail", "send-message", "-1", "EIO"}, "usage: vekar-emu ctl fail"},
      {{"fail", "clear", "now"}, "usage: vekar-emu ctl fail"},
      {{"reply", "sp_echo", "1"},
       "usage: vekar-emu ctl reply CHANNEL COUNT code WORD [size BYTES]\n"
       "       vekar-emu ctl reply CHANNEL COUNT size BYTES\n"
       "       vekar-emu ctl reply CHANNEL COUNT none\n"
       "       vekar-emu ctl reply CHANNEL COUNT delay MS\n"
       "       vekar-emu ctl reply clear\n"},
      {{"reply", "sp_echo", "1", "delay", "0"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "delay", "600001"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "delay", "10", "code", "2"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "code"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "code", "x"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "code", "4294967296"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "code", "-2147483649"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "size", "4097"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "code", "1", "code", "2"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "1", "none", "code", "2"}, "usage: vekar-emu ctl reply"},
      {{"reply", "sp_echo", "always", "none"}, "usage: vekar-emu ctl reply"},
      {{"reply", long_name, "1", "none"}, "usage: vekar-emu ctl reply"},
      {{"reply", "", "1", "none"}, "usage: vekar-emu ctl reply"},
      {{"app", "remove"}, "usage: vekar-emu ctl app remove CHANNEL\n       vekar-emu ctl app restore CHANNEL\n"},
      {{"app", "delete", "sp_echo"}, "usage: vekar-emu ctl app"},
      {{"event", "signal", "-1"}, "usage: vekar-emu ctl event signal ID\n"},
      {{"event", "signal", "4294967296"}, "usage: vekar-emu ctl event"},
      {{"log", "0"}, "usage: vekar-emu ctl log [COUNT]\n       vekar-emu ctl log clear\n"},
      {{"log", "20001"}, "usage: vekar-emu ctl log"},
      {{"log", "1", "2"}, "usage: vekar-emu ctl log"},
      {{"apps", "all"}, "usage: vekar-emu ctl apps\n"},
      {{"request", "xsrv"}, "usage: vekar-emu ctl request CHANNEL HEX [TIMEOUT_MS]\n"},
      {{"request", "xsrv", "0g"}, "usage: vekar-emu ctl request"},
      {{"request", "xsrv", "010"}, "usage: vekar-emu ctl request"},
      {{"request", "xsrv", std::string(8194, '0')}, "usage: vekar-emu ctl request"},
      {{"request", "xsrv", "01", "0"}, "usage: vekar-emu ctl request"},
  };
  // Taken before the loop, because a "restart now" that acted in spite of its extra word would
  // raise it.
  const uint64_t boots = emu::boot_count();
  for (const Case& c : cases) {
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    // Both entry points must give the same refusal: `check` only judges the words, while `execute`
    // must judge them before it acts.
    for (const Result& r : {emu::ctl::check(c.args), execute(c.args)}) {
      EXPECT_EQ(r.status, emu::ctl::kUsage) << what;
      EXPECT_EQ(r.out, "") << what;
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << what << ":\n" << r.err;
    }
  }
  EXPECT_TRUE(emu::link_up());
  EXPECT_EQ(emu::boot_count(), boots);
  EXPECT_EQ(emu_test::send(emu::kEchoChannel, {1}), -EINVAL);  // no failure injected: not registered
  // A valid command passes the check with kOk. Had it also been carried out, the send below would
  // return -EIO instead of -EINVAL.
  EXPECT_EQ(emu::ctl::check({"fail", "send-message", "1", "EIO"}).status, emu::ctl::kOk);
  EXPECT_EQ(emu_test::send(emu::kEchoChannel, {1}), -EINVAL);  // a check acts on nothing
}

TEST(CtlCommands, HelpListsEveryCommandAndTheCodeNames) {
  const std::string help = emu::ctl::help();
  // The forms with a newline must end their line in the help text, so a form with further words
  // does not match. The bare names at the end come from the list of codes that "fail" accepts.
  for (const char* line : {"  status\n", "  restart [--no-wait]\n", "  link up|down\n",
                           "  fail CODE COUNT|always ERRNO\n", "  fail clear\n", "  reply CHANNEL COUNT none\n",
                           "  app remove CHANNEL\n", "  event signal ID\n", "  log [COUNT]\n", "  log clear\n",
                           "  apps\n", "send-message", "dma-buf-sync", "wait-event"}) {
    EXPECT_TRUE(contains(help, line)) << line << " missing from:\n" << help;
  }
}

}  // namespace
