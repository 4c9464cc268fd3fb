// Channels: one request to an SP app, a server that echoes requests, whether
// a channel's server is connected, and shareable channels.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "progress.h"
#include "registration.h"
#include "vekar.h"

namespace {

using vekarctl::put;

// Applies when --timeout is absent. The help text of send at the end of this file spells out the
// same 5000 ms, so the two have to change together.
constexpr uint32_t kSendTimeoutMs = 5000;

// send CHANNEL HEX [--timeout MS]
int send(const std::vector<std::string>& given) {
  // A copy, because take_u32_option erases the option and its value from the list it is given.
  // {"ch", "0a", "--timeout", "100"} becomes {"ch", "0a"}, so the size test below counts
  // positional arguments alone.
  std::vector<std::string> args = given;
  uint32_t timeout_ms = kSendTimeoutMs;
  if (!vekarctl::take_u32_option(&args, "--timeout", &timeout_ms)) return vekarctl::kUsageError;
  if (args.size() != 2) return vekarctl::kUsageError;
  std::vector<uint8_t> req;
  // The minimum of 1 turns away an empty HEX, which parses as zero bytes. The maximum keeps the
  // request within one message, so the cast of its size to 32 bits below loses nothing.
  if (!vekarctl::hex_arg(args[1], 1, VEKAR_MAX_MSG_SIZE, &req)) return vekarctl::kUsageError;
  put("channel", args[0]);
  vekarctl::put_hex("request", req.data(), req.size());
  if (!vekarctl::channel_arg(args[0])) return vekarctl::kUsageError;
  vekar_client* client = vekarctl::register_client("send", args[0], nullptr);
  if (client == nullptr) return vekarctl::kFailed;
  uint8_t resp[VEKAR_MAX_MSG_SIZE];
  int rc;
  {
    // The inner block bounds the life of progress to the blocking call: it is destroyed before the
    // client is unregistered and before the result is printed.
    vekarctl::Progress progress("waiting for the response of " + args[0] + " (up to " + std::to_string(timeout_ms) +
                                    " ms)",
                                std::chrono::seconds(1));
    rc = vekar_client_send_message_sync(client, req.data(), static_cast<uint32_t>(req.size()), resp, sizeof(resp),
                                        timeout_ms);
  }
  // Done before rc is looked at, so that all three ways out below leave with the client already
  // unregistered.
  vekar_unregister_client(client);
  // Has to stand before the general test for a negative rc, which would also match a time-out but
  // could not tell the user how long the wait was.
  if (rc == -ETIMEDOUT) {
    return vekarctl::fail_meaning("send", "vekar_client_send_message_sync", rc,
                                  "no response from the app of " + args[0] + " within " + std::to_string(timeout_ms) +
                                      " ms");
  }
  if (rc < 0) return vekarctl::fail("send", "vekar_client_send_message_sync", rc);
  // From here on rc is the length of the response. Just that many bytes of resp are read, since
  // the array has no initial values and the rest of it may be unset.
  vekarctl::put_hex("response", resp, static_cast<size_t>(rc));
  vekarctl::say("%s\n", vekarctl::hex_of(resp, static_cast<size_t>(rc)).c_str());
  return vekarctl::kOk;
}

// The type the language lets a signal handler write while the interrupted code reads it; volatile
// makes the loop in serve read it afresh on each pass.
volatile sig_atomic_t g_interrupted = 0;
// Sets the flag and nothing else, because few functions may be called from a signal handler.
// Unregistering and reporting are left to serve, once its loop has ended.
void on_interrupt(int) { g_interrupted = 1; }

// A wait of serve that an SP restart ended: reported, and serving goes on
// (the SP's side of the channel comes back with the SP, as a daemon expects).
bool sp_restarted(int rc, const std::string& ch_name) {
  // Any other code is handed back as false, and serve then treats it as a failure. On true, serve
  // goes back to the top of its loop and asks for the next request size again.
  if (rc != -ECONNRESET && rc != -EPIPE) return false;
  put("channel", ch_name);
  put("event", "restart");
  vekarctl::say("SP restarted; still serving %s\n", ch_name.c_str());
  // Sends out the values put above as a result of their own, as serve does for "serving" and for
  // each request, so that one run yields a sequence of results.
  vekarctl::emit_result(vekarctl::kOk);
  return true;
}

// serve CHANNEL [--count N]
int serve(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // 0 stands for no limit: the loop condition tests for it before it compares served with count.
  uint32_t count = 0;
  if (!vekarctl::take_u32_option(&args, "--count", &count)) return vekarctl::kUsageError;
  if (args.size() != 1 || !vekarctl::channel_arg(args[0])) return vekarctl::kUsageError;
  // Interrupts end the blocking waits (no restart) and then the loop.
  g_interrupted = 0;
  struct sigaction sa;
  // Zeroing also leaves sa_flags without SA_RESTART, which is what makes an interrupted system
  // call return EINTR to its caller rather than resume.
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // A reference into args, and info below holds a pointer into the same string, so args must not
  // be changed from here on.
  const std::string& ch_name = args[0];
  vekar_service_info info{ch_name.c_str(), nullptr};
  vekar_service* service = vekar_register_service(&info);
  if (service == nullptr) {
    return vekarctl::refused("serve", "vekar_register_service", 0,
                             "cannot register a server on " + ch_name +
                                 " (another process may hold the name: one client or server per name)");
  }
  put("channel", ch_name);
  put("event", "serving");
  vekarctl::say("serving %s; interrupt to stop\n", ch_name.c_str());
  vekarctl::emit_result(vekarctl::kOk);
  int status = vekarctl::kOk;
  uint32_t served = 0;
  std::vector<uint8_t> req(VEKAR_MAX_SERVER_REQ_BUF);
  // With --count 2, served goes 0, 1, 2 and the loop ends at 2. An SP restart passes through
  // continue without touching served, so it does not use up one of the N requests.
  while (!g_interrupted && (count == 0 || served < count)) {
    // Just the sign of size is used. The buffer was made at full length beforehand, and the next
    // call is offered all of it whatever size says.
    int size = vekar_server_get_next_request_size(service);
    if (size < 0) {
      // An interrupted wait with the flag set is the stop the user asked for, so it leaves the
      // loop with status still kOk. It must be tested before the failure report below.
      if (size == -EINTR && g_interrupted) break;
      if (sp_restarted(size, ch_name)) continue;
      status = vekarctl::fail("serve", "vekar_server_get_next_request_size", size);
      break;
    }
    int got = vekar_server_wait_for_request(service, req.data(), static_cast<uint32_t>(req.size()));
    if (got < 0) {
      if (got == -EINTR && g_interrupted) break;
      if (sp_restarted(got, ch_name)) continue;
      status = vekarctl::fail("serve", "vekar_server_wait_for_request", got);
      break;
    }
    vekarctl::say("request %s\n", vekarctl::hex_of(req.data(), static_cast<size_t>(got)).c_str());
    // The reply comes straight out of the receive buffer, limited to the got bytes just received,
    // since the rest may hold bytes of an earlier, longer request.
    int sent = vekar_server_send_response(service, req.data(), static_cast<uint32_t>(got));
    if (sent < 0) {
      status = vekarctl::fail("serve", "vekar_server_send_response", sent);
      break;
    }
    // Counted after the response went out, so a request whose response failed is not part of the
    // served total.
    ++served;
    put("channel", ch_name);
    put("event", "request");
    vekarctl::put_hex("request", req.data(), static_cast<size_t>(got));
    vekarctl::emit_result(vekarctl::kOk);
  }
  // Every break out of the loop ends here, so the service is unregistered once whatever the cause.
  // The "stopped" values are put after a failure too, while the closing text line is kept for a
  // normal end. Unlike the earlier events, these are not emitted by serve itself.
  vekar_unregister_service(service);
  put("channel", ch_name);
  put("event", "stopped");
  put("served", served);
  if (status == vekarctl::kOk) vekarctl::say("stopped serving %s\n", ch_name.c_str());
  return status;
}

// server-connected CHANNEL [--wait MS]
int server_connected(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  uint32_t wait_ms = 0;
  if (!vekarctl::take_u32_option(&args, "--wait", &wait_ms)) return vekarctl::kUsageError;
  if (args.size() != 1 || !vekarctl::channel_arg(args[0])) return vekarctl::kUsageError;
  vekar_client* client = vekarctl::register_client("server-connected", args[0], nullptr);
  if (client == nullptr) return vekarctl::kFailed;
  // Taken after the registration, so the time that needs is not charged to --wait. steady_clock is
  // used because changes to the system's wall clock do not move it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // One query is made in any case, so without --wait the answer is the state at this moment, and a
  // server already connected costs no sleep.
  bool connected = vekar_client_is_server_connected(client);
  if (!connected && wait_ms > 0) {
    vekarctl::Progress progress("waiting for the server of " + args[0], std::chrono::seconds(1));
    // Asks again every 10 ms, so --wait 100 gives roughly ten more queries. The deadline is tested
    // before each sleep, which lets the last one run slightly past it.
    while (!connected && std::chrono::steady_clock::now() < deadline) {
      usleep(10 * 1000);
      connected = vekar_client_is_server_connected(client);
    }
  }
  vekar_unregister_client(client);
  put("channel", args[0]);
  // Both answers end in kOk: a server that is not connected is a result, not a failure, so scripts
  // have to read this value rather than the exit status.
  put("connected", connected);
  vekarctl::say("server of %s is %s\n", args[0].c_str(), connected ? "connected" : "not connected");
  return vekarctl::kOk;
}

// Unlike send and server_connected, this registers no client: one library call does the work, and
// any code that is not negative counts as success. The size is tested first so that args[0] exists
// when it is read.
int shareable(const std::vector<std::string>& args) {
  if (args.size() != 1 || !vekarctl::channel_arg(args[0])) return vekarctl::kUsageError;
  const int rc = vekar_create_shareable_channel(args[0].c_str());
  if (rc < 0) return vekarctl::fail("shareable " + args[0], "vekar_create_shareable_channel", rc);
  put("channel", args[0]);
  vekarctl::say("channel %s is shareable\n", args[0].c_str());
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

// None of these entries sets the last field of Command, so offline keeps its default of false for
// all four.
std::vector<Command> channel_commands() {
  return {
      {"send", "CHANNEL HEX [--timeout MS]",
       "send one request (1 to 268 bytes) to the app of CHANNEL and print the response (time-out 5000 ms)",
       "channel; request, response (hex)", send},
      {"serve", "CHANNEL [--count N]",
       "answer each request on CHANNEL with its own bytes until interrupted (or N requests were served), "
       "serving on through SP restarts",
       "channel; event (\"serving\", then \"request\" with request (hex) for each and \"restart\" for each SP "
       "restart, which it serves on through, then \"stopped\" with served)",
       serve},
      {"server-connected", "CHANNEL [--wait MS]",
       "register a client on CHANNEL and tell whether its server is connected (waiting up to MS for it)",
       "channel; connected (bool)", server_connected},
      {"shareable", "CHANNEL", "create CHANNEL as a channel several processes may share", "channel",
       shareable},
  };
}

}  // namespace vekarctl
