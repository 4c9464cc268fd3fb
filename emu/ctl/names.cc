#include "ctl/names.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "kernel/dmabuf.h"
#include "kernel/uapi.h"

namespace emu::ctl {
namespace {

struct CodeName {
  uint32_t code;
  const char* name;
};

constexpr CodeName kCodes[] = {
    {uapi::kLinkState, "link-state"},
    {uapi::kCreateShareable, "create-shareable"},
    {uapi::kRegister, "register"},
    {uapi::kUnregister, "unregister"},
    {uapi::kIsServerConnected, "is-server-connected"},
    {uapi::kSendMessage, "send-message"},
    {uapi::kSendModified, "send-modified"},
    {uapi::kNextRequestSize, "next-request-size"},
    {uapi::kGetMessage, "get-message"},
    {uapi::kLockDmaBuf, "lock-dma-buf"},
    {uapi::kUnlockDmaBuf, "unlock-dma-buf"},
    {uapi::kRestartSp, "restart-sp"},
    {uapi::kEnableSsr, "enable-ssr"},
    {uapi::kWaitEvent, "wait-event"},
    {uapi::kSignalEvent, "signal-event"},
    {uapi::kIsEventSignaled, "is-event-signaled"},
    {uapi::kSetSsrState, "set-ssr-state"},
    {uapi::kFwCmac, "fw-cmac"},
    {kDmaBufIoctlSync, "dma-buf-sync"},
};

// Larger than every errno value Linux has.
constexpr int kMaxErrno = 200;

}  // namespace

const char* code_name(uint32_t code) {
  for (const CodeName& c : kCodes) {
    if (c.code == code) return c.name;
  }
  return nullptr;
}

std::optional<uint32_t> parse_code(const std::string& word) {
  for (const CodeName& c : kCodes) {
    if (word == c.name) return c.code;
  }
  if (auto n = parse_number(word, UINT32_MAX)) return static_cast<uint32_t>(*n);
  return std::nullopt;
}

std::string code_names() {
  std::string out;
  for (const CodeName& c : kCodes) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

const char* device_name(Device device) {
  switch (device) {
    case Device::Control: return "control";
    case Device::Utils: return "utils";
    case Device::DmaBuf: return "dma-buf";
  }
  return "?";
}

const char* errno_name(int err) { return err > 0 && err < kMaxErrno ? strerrorname_np(err) : nullptr; }

std::optional<int> parse_errno(const std::string& word) {
  if (auto n = parse_number(word, kMaxErrno - 1)) {
    if (*n == 0) return std::nullopt;
    return static_cast<int>(*n);
  }
  for (int err = 1; err < kMaxErrno; ++err) {
    const char* name = errno_name(err);
    if (name != nullptr && word == name) return err;
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_number(const std::string& word, uint64_t max) {
  if (word.empty() || word[0] < '0' || word[0] > '9') return std::nullopt;  // no sign, no space
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = strtoull(word.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || n > max) return std::nullopt;
  return n;
}

}  // namespace emu::ctl
