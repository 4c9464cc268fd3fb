// `vekar-emu ctl` sessions in the host: each request's words are executed on
// the host's emulator and answered with the command's status and output.
#include <string.h>

#include <string>
#include <vector>

#include "emu/ctl.h"
#include "ctl/wire.h"
#include "host/host_socket.h"
#include "host/socket_io.h"

namespace emu::host {
namespace {

using ctl::CtlReply;
using ctl::CtlRequest;

bool send_result(int fd, const ctl::Result& r) {
  const std::string& out = r.out.size() <= ctl::kMaxCtlOutput ? r.out : r.out.substr(0, ctl::kMaxCtlOutput);
  const std::string& err = r.err.size() <= ctl::kMaxCtlOutput ? r.err : r.err.substr(0, ctl::kMaxCtlOutput);
  CtlReply reply{r.status, static_cast<uint32_t>(out.size()), static_cast<uint32_t>(err.size()), 0};
  return send_all(fd, &reply, sizeof(reply)) == 0 && send_all(fd, out.data(), out.size()) == 0 &&
         send_all(fd, err.data(), err.size()) == 0;
}

// A request's words, or nothing with the reason in `why`.
bool split_words(const std::vector<char>& block, uint32_t argc, std::vector<std::string>* words, std::string* why) {
  if (block.empty() || block.back() != '\0') {
    *why = "the last word is not ended";
    return false;
  }
  size_t pos = 0;
  while (pos < block.size()) {
    const size_t len = strlen(block.data() + pos);
    words->emplace_back(block.data() + pos, len);
    pos += len + 1;
  }
  if (words->size() != argc) {
    *why = "the word count does not match";
    return false;
  }
  return true;
}

// Reads and executes one request. False when the session ends: the peer
// closed it, or sent what ends it.
bool serve_request(int fd) {
  CtlRequest req;
  if (recv_all(fd, &req, sizeof(req), false) != 0) return false;
  ctl::Result refused{ctl::kUsage, {}, {}};
  if (req.argc == 0 || req.argc > ctl::kMaxCtlArgs || req.bytes < req.argc || req.bytes > ctl::kMaxCtlArgBytes) {
    refused.err = "vekar-emu ctl: malformed request (word count or length out of bounds)\n";
    send_result(fd, refused);
    return false;
  }
  std::vector<char> block(req.bytes);
  if (recv_all(fd, block.data(), block.size(), false) != 0) return false;
  std::vector<std::string> words;
  std::string why;
  if (!split_words(block, req.argc, &words, &why)) {
    refused.err = "vekar-emu ctl: malformed request (" + why + ")\n";
    send_result(fd, refused);
    return false;
  }
  return send_result(fd, ctl::execute(words));
}

}  // namespace

void serve_ctl(int fd) {
  while (serve_request(fd)) {
  }
}

}  // namespace emu::host
