// The channel commands of vekarctl: "send" run as a user would, under
// vekar-emu; "serve" in this process, fed by the emulator's SP-side client.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "command.h"
#include "emu/control.h"
#include "json_reader.h"
#include "run_command.h"
#include "wait_until.h"


namespace {

using namespace std::chrono;

// Checks the two commands from two sides. `send` runs as a separate process through the shell and
// is judged by its exit status and printed text, while `serve` runs through its handler on a
// std::async thread of this process. There the test thread waits until the emulator reports
// ctl_srv registered, then plays the SP side with sp_client_send and sp_client_receive. The JSON
// tests call begin_report and start capturing stdout before that thread starts, and call
// emit_result once it has ended. A name that find_command does not know gives a null handler,
// which the serve tests assert against before starting the thread.
vekarctl::Handler command(const char* name) {
  const vekarctl::Command* c = vekarctl::find_command(name);
  return c != nullptr ? c->run : nullptr;
}

using vekar_test::RunResult;
using vekar_test::run_command;

// A prefix: the command to run in the emulator is appended to it, so every use reads kEmuRun +
// kCtl + arguments. The --help case leaves it out.
const std::string kEmuRun = vekar_test::vekar_emu_run("ctl-state");
const std::string kCtl = vekar_test::vekarctl_command();

TEST(VekarctlChannels, SendPrintsTheEchoAppsResponse) {
  RunResult r = run_command(kEmuRun + kCtl + " send sp_echo 48656c6c6f");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "48656c6c6f\n");
  for (const char* bad : {"123", "zz", "''", "01 02"}) {
    r = run_command(kEmuRun + kCtl + " send sp_echo " + bad);
    EXPECT_EQ(r.status, 2) << bad << ": " << r.out;
    EXPECT_NE(r.out.find("usage: vekarctl send CHANNEL HEX [--timeout MS]\n"), std::string::npos) << bad << ": " << r.out;
  }
  r = run_command(kEmuRun + kCtl + " serve");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out,
            "vekarctl: serve: arguments missing: it takes CHANNEL [--count N]\n"
            "usage: vekarctl serve CHANNEL [--count N]\n");
  r = run_command(kEmuRun + kCtl + " send vekar 01");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("cannot register a client on vekar"), std::string::npos) << r.out;
  r = run_command(kCtl + " --help");
  EXPECT_NE(r.out.find("send CHANNEL HEX"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("serve CHANNEL"), std::string::npos) << r.out;
}

TEST(VekarctlChannels, ServeEchoesEachRequestUntilInterrupted) {
  vekarctl::Handler serve = command("serve");
  ASSERT_NE(serve, nullptr);
  // std::async does not give out its thread's handle, so the thread hands over its own id for the
  // pthread_kill below.
  std::promise<pthread_t> self;
  auto server = std::async(std::launch::async, [&] {
    self.set_value(pthread_self());
    return serve({"ctl_srv"});
  });
  pthread_t tid = self.get_future().get();
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::is_registered("ctl_srv"); }));
  for (const std::vector<uint8_t>& req : {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>(268, 0x5A)}) {
    ASSERT_EQ(emu::sp_client_send("ctl_srv", req), 0);
    emu::SpMessage resp;
    ASSERT_EQ(emu::sp_client_receive("ctl_srv", &resp, milliseconds(2000)), static_cast<int>(req.size()));
    EXPECT_EQ(resp.payload, req);
  }
  // Served both and waits for the next one.
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() == 1; }));
  // A zero wait only polls the future; timeout means that serve, given no --count, is still
  // running after two requests.
  ASSERT_EQ(server.wait_for(milliseconds(0)), std::future_status::timeout);
  // Sent to serve's own thread, because a SIGINT to the whole process could be taken by the test
  // thread and leave serve's wait undisturbed.
  pthread_kill(tid, SIGINT);
  ASSERT_EQ(server.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(server.get(), 0);
  EXPECT_FALSE(emu::is_registered("ctl_srv"));
}

// With --json, serve prints one object per result: its start, each request
// and its end; with --count it stops by itself after that many requests.
TEST(VekarctlChannels, ServeCountsRequestsAndReportsEachAsJson) {
  vekarctl::Handler serve = command("serve");
  ASSERT_NE(serve, nullptr);
  // Both this and the capture must precede the thread, as serve prints its "serving" object when
  // it starts.
  vekarctl::begin_report("serve", true);
  testing::internal::CaptureStdout();
  auto server = std::async(std::launch::async, [&] { return serve({"ctl_srv", "--count", "2"}); });
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::is_registered("ctl_srv"); }));
  for (const std::vector<uint8_t>& req : {std::vector<uint8_t>{0x22, 0x5C}, std::vector<uint8_t>{0xFF}}) {
    ASSERT_EQ(emu::sp_client_send("ctl_srv", req), 0);
    emu::SpMessage resp;
    ASSERT_EQ(emu::sp_client_receive("ctl_srv", &resp, milliseconds(2000)), static_cast<int>(req.size()));
  }
  ASSERT_EQ(server.wait_for(seconds(5)), std::future_status::ready);
  // The future gives its value only once, and the status is needed both for emit_result and for
  // the check below.
  const int status = server.get();
  vekarctl::emit_result(status);  // as vekarctl's main does
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  std::vector<json_test::Value> objects;
  std::string error;
  ASSERT_TRUE(json_test::read_lines(out, &objects, &error)) << error;
  // One "serving", two "request" and one "stopped" object.
  ASSERT_EQ(objects.size(), 4u) << out;
  const char* events[] = {"serving", "request", "request", "stopped"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(objects[i]["command"].text, "serve");
    EXPECT_TRUE(objects[i]["ok"].boolean);
    EXPECT_EQ(objects[i]["channel"].text, "ctl_srv");
    EXPECT_EQ(objects[i]["event"].text, events[i]);
  }
  // Request bytes are reported as lowercase hex, two digits each without separators: 0x22 0x5C
  // becomes 225c.
  EXPECT_EQ(objects[1]["request"].text, "225c");
  EXPECT_EQ(objects[2]["request"].text, "ff");
  EXPECT_EQ(objects[3]["served"].number, 2);
  EXPECT_FALSE(emu::is_registered("ctl_srv"));
}

// An SP restart under serve's wait is reported, and serving goes on: the
// request after the restart is answered too.
TEST(VekarctlChannels, ServeServesOnThroughAnSpRestart) {
  vekarctl::Handler serve = command("serve");
  ASSERT_NE(serve, nullptr);
  vekarctl::begin_report("serve", true);
  testing::internal::CaptureStdout();
  auto server = std::async(std::launch::async, [&] { return serve({"ctl_srv", "--count", "2"}); });
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::is_registered("ctl_srv"); }));
  emu::SpMessage resp;
  ASSERT_EQ(emu::sp_client_send("ctl_srv", {0x01}), 0);
  ASSERT_EQ(emu::sp_client_receive("ctl_srv", &resp, milliseconds(2000)), 1);
  // The reply can arrive before serve is back in its receive; without this wait the restart might
  // not fall under a blocked wait.
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() == 1; }));
  emu::restart_sp();
  ASSERT_TRUE(emu::wait_booted(seconds(5)));
  // The second request is sent only once serve is waiting again after the reboot.
  ASSERT_TRUE(vekar_test::wait_until([] { return emu::blocked_waiters() == 1; }));
  ASSERT_EQ(emu::sp_client_send("ctl_srv", {0x02}), 0);
  ASSERT_EQ(emu::sp_client_receive("ctl_srv", &resp, milliseconds(2000)), 1);
  EXPECT_EQ(resp.payload, std::vector<uint8_t>{0x02});
  ASSERT_EQ(server.wait_for(seconds(5)), std::future_status::ready);
  const int status = server.get();
  vekarctl::emit_result(status);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  std::vector<json_test::Value> objects;
  std::string error;
  ASSERT_TRUE(json_test::read_lines(out, &objects, &error)) << error;
  // The restart adds one object to the usual four.
  ASSERT_EQ(objects.size(), 5u) << out;
  const char* events[] = {"serving", "request", "restart", "request", "stopped"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(objects[i]["event"].text, events[i]) << out;
  // The restart is not counted as a request: serve stops after the requests 01 and 02, with served
  // at 2.
  EXPECT_EQ(objects[4]["served"].number, 2);
}

}  // namespace
