// Channels: one request to an SP app, and a server that echoes requests.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "command.h"
#include "vekar.h"

namespace {

constexpr uint32_t kSendTimeoutMs = 5000;

bool parse_hex(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

std::string to_hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 0xF];
  }
  return s;
}

int send(const std::vector<std::string>& args) {
  if (args.size() != 2) return vekarctl::kUsageError;
  std::vector<uint8_t> req;
  if (!parse_hex(args[1], &req)) {
    fprintf(stderr, "vekarctl: send: HEX must be an even number of hex digits\n");
    return vekarctl::kUsageError;
  }
  if (req.size() > VEKAR_MAX_MSG_SIZE) {
    fprintf(stderr, "vekarctl: send: a request holds at most %d bytes\n", VEKAR_MAX_MSG_SIZE);
    return vekarctl::kUsageError;
  }
  vekar_client_info info{args[0].c_str(), nullptr};
  vekar_client* client = vekar_register_client(&info);
  if (client == nullptr) {
    fprintf(stderr, "vekarctl: send: cannot register a client on %s\n", args[0].c_str());
    return 1;
  }
  uint8_t resp[VEKAR_MAX_MSG_SIZE];
  int rc = vekar_client_send_message_sync(client, req.data(), static_cast<uint32_t>(req.size()), resp,
                                          sizeof(resp), kSendTimeoutMs);
  vekar_unregister_client(client);
  if (rc < 0) return vekarctl::fail("send", rc);
  printf("%s\n", to_hex(resp, static_cast<size_t>(rc)).c_str());
  return 0;
}

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

int serve(const std::vector<std::string>& args) {
  if (args.size() != 1) return vekarctl::kUsageError;
  // Interrupts end the blocking waits (no restart) and then the loop.
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  vekar_service_info info{args[0].c_str(), nullptr};
  vekar_service* service = vekar_register_service(&info);
  if (service == nullptr) {
    fprintf(stderr, "vekarctl: serve: cannot register a server on %s\n", args[0].c_str());
    return 1;
  }
  printf("serving %s; interrupt to stop\n", args[0].c_str());
  fflush(stdout);
  int status = 0;
  std::vector<uint8_t> req(VEKAR_MAX_SERVER_REQ_BUF);
  while (!g_interrupted) {
    int size = vekar_server_get_next_request_size(service);
    if (size < 0) {
      if (size == -EINTR && g_interrupted) break;
      status = vekarctl::fail("serve: next request size", size);
      break;
    }
    int got = vekar_server_wait_for_request(service, req.data(), static_cast<uint32_t>(req.size()));
    if (got < 0) {
      if (got == -EINTR && g_interrupted) break;
      status = vekarctl::fail("serve: wait for request", got);
      break;
    }
    printf("request %s\n", to_hex(req.data(), static_cast<size_t>(got)).c_str());
    fflush(stdout);
    int sent = vekar_server_send_response(service, req.data(), static_cast<uint32_t>(got));
    if (sent < 0) {
      status = vekarctl::fail("serve: send response", sent);
      break;
    }
  }
  vekar_unregister_service(service);
  if (status == 0) printf("stopped serving %s\n", args[0].c_str());
  return status;
}

}  // namespace

VEKARCTL_COMMAND("send", "CHANNEL HEX", "send one request to an SP app and print the response", send);
VEKARCTL_COMMAND("serve", "CHANNEL", "answer each request on CHANNEL with its own bytes until interrupted", serve);
