// The AP side of the emulated drivers for the emulator's own tests: raw
// control-device commands with the drivers' interface header's records and
// codes, independent of the library's code.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "vekar/vekar_driver.h"

namespace emu_test {

using name_cmd = ::vekar_name_cmd;
using message_hdr = ::vekar_message_cmd;
using link_state_cmd = ::vekar_link_state_cmd;

inline constexpr unsigned long kLinkState = VEKAR_IOCTL_LINK_STATE;
inline constexpr unsigned long kRegister = VEKAR_IOCTL_REGISTER_CH;
inline constexpr unsigned long kUnregister = VEKAR_IOCTL_UNREGISTER_CH;
inline constexpr unsigned long kIsServerConnected = VEKAR_IOCTL_IS_SERVER_CONNECTED;
inline constexpr unsigned long kSendMessage = VEKAR_IOCTL_SEND_MESSAGE;
inline constexpr unsigned long kNextRequestSize = VEKAR_IOCTL_NEXT_REQUEST_SIZE;
inline constexpr unsigned long kGetMessage = VEKAR_IOCTL_GET_MESSAGE;

// A command on /dev/vekar: the result, or -errno.
inline int control(unsigned long code, void* arg) {
  static int fd = open("/dev/vekar", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -ENODEV;
  int rc = ioctl(fd, code, arg);
  return rc < 0 ? -errno : rc;
}

inline name_cmd name(const std::string& ch) {
  name_cmd cmd{};
  strncpy(cmd.ch_name, ch.c_str(), sizeof(cmd.ch_name) - 1);
  return cmd;
}

inline int register_channel(const std::string& ch) {
  name_cmd cmd = name(ch);
  return control(kRegister, &cmd);
}
inline int unregister_channel(const std::string& ch) {
  name_cmd cmd = name(ch);
  return control(kUnregister, &cmd);
}
inline bool server_connected(const std::string& ch) {
  name_cmd cmd = name(ch);
  return control(kIsServerConnected, &cmd) > 0;
}

inline int send(const std::string& ch, const std::vector<uint8_t>& payload, uint32_t timeout_ms = 1000) {
  std::vector<uint8_t> block(sizeof(message_hdr) + payload.size());
  message_hdr hdr{};
  strncpy(hdr.ch_name, ch.c_str(), sizeof(hdr.ch_name) - 1);
  hdr.timeout_ms = timeout_ms;
  hdr.buffer_size = static_cast<uint32_t>(payload.size());
  memcpy(block.data(), &hdr, sizeof(hdr));
  if (!payload.empty()) memcpy(block.data() + sizeof(hdr), payload.data(), payload.size());
  return control(kSendMessage, block.data());
}

// Receives one message (room bytes at most): its size, or -errno.
inline int receive(const std::string& ch, std::vector<uint8_t>* out, uint32_t room = 268,
                   uint32_t timeout_ms = 1000) {
  std::vector<uint8_t> block(sizeof(message_hdr) + room);
  message_hdr hdr{};
  strncpy(hdr.ch_name, ch.c_str(), sizeof(hdr.ch_name) - 1);
  hdr.timeout_ms = timeout_ms;
  hdr.buffer_size = room;
  memcpy(block.data(), &hdr, sizeof(hdr));
  int rc = control(kGetMessage, block.data());
  if (rc > 0 && out != nullptr && static_cast<uint32_t>(rc) <= room) {
    out->assign(block.begin() + sizeof(hdr), block.begin() + sizeof(hdr) + rc);
  }
  return rc;
}

// Waits for the next message for the AP side without taking it: 0 with its
// size in *size, or -errno.
inline int next_request_size(const std::string& ch, uint32_t* size = nullptr) {
  struct {
    char ch_name[32];
    uint32_t next_req_size;
    uint32_t reserved;
  } rec{};
  strncpy(rec.ch_name, ch.c_str(), sizeof(rec.ch_name) - 1);
  int rc = control(kNextRequestSize, &rec);
  if (rc == 0 && size != nullptr) *size = rec.next_req_size;
  return rc;
}

// One request and its reply on a channel registered for the exchange. The
// reply's bytes; empty when none came (the error in *rc).
inline std::vector<uint8_t> exchange(const std::string& ch, const std::vector<uint8_t>& request,
                                     int* rc = nullptr, uint32_t timeout_ms = 1000) {
  std::vector<uint8_t> reply;
  int result = register_channel(ch);
  if (result == 0) {
    result = send(ch, request);
    if (result >= 0) result = receive(ch, &reply, 268, timeout_ms);
    unregister_channel(ch);
  }
  if (rc != nullptr) *rc = result;
  return reply;
}

// Blocks until the link changes; the state the driver reports (0 down).
inline int wait_link_change() {
  link_state_cmd cmd{100, 1, 0, 0};
  int rc = control(kLinkState, &cmd);
  return rc != 0 ? rc : cmd.cmd_ret;
}

// Requests are 32-bit little-endian words.
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out(ws.size() * 4);
  size_t i = 0;
  for (uint32_t w : ws) memcpy(out.data() + 4 * i++, &w, 4);
  return out;
}
inline uint32_t word(const std::vector<uint8_t>& bytes, size_t index) {
  uint32_t w = 0;
  if (bytes.size() >= (index + 1) * 4) memcpy(&w, bytes.data() + index * 4, 4);
  return w;
}
inline int32_t error_code(const std::vector<uint8_t>& reply) { return static_cast<int32_t>(word(reply, 0)); }

}  // namespace emu_test
