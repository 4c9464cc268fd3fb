/*
 * Sends single commands to the driver by channel name and wraps the library's client calls in an
 * object that releases its registration. A raw command fills a zeroed record, or a header with its
 * payload behind it, passes it to vekar_ioctl and hands back the result, with negative values as
 * errors. Client goes through the library instead: it registers in its constructor, so callers
 * check ok() before waiting for the server or exchanging messages. The remaining functions build
 * the texts and channel names the checks use.
 */
#include "driver.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "records.h"

namespace vekar_check {
namespace {

struct ErrnoName {
  int err;
  const char* name;
};

constexpr ErrnoName kErrnoNames[] = {
    {EPERM, "EPERM"},         {ENOENT, "ENOENT"},       {EINTR, "EINTR"},         {EIO, "EIO"},
    {ENXIO, "ENXIO"},         {EBADF, "EBADF"},         {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},       {EFAULT, "EFAULT"},       {EBUSY, "EBUSY"},         {EEXIST, "EEXIST"},
    {ENODEV, "ENODEV"},       {ENOTDIR, "ENOTDIR"},     {EISDIR, "EISDIR"},       {EINVAL, "EINVAL"},
    {ENOSPC, "ENOSPC"},       {EROFS, "EROFS"},         {EPIPE, "EPIPE"},         {ENOTTY, "ENOTTY"},
    {ENOSYS, "ENOSYS"},       {ENODATA, "ENODATA"},     {ERESTART, "ERESTART"},   {EMSGSIZE, "EMSGSIZE"},
    {EOPNOTSUPP, "EOPNOTSUPP"}, {ECONNRESET, "ECONNRESET"}, {ENOBUFS, "ENOBUFS"}, {ENOTCONN, "ENOTCONN"},
    {ETIMEDOUT, "ETIMEDOUT"}, {EALREADY, "EALREADY"},   {ECANCELED, "ECANCELED"},
};

int issue(uint32_t code, void* record) { return vekar_ioctl(code, record); }

// The copy stops one byte short of the field, and the memset keeps that last byte 0, so the name
// is terminated at any length. A longer name is cut.
name_cmd name_record(const std::string& name) {
  name_cmd rec;
  memset(&rec, 0, sizeof(rec));
  strncpy(rec.ch_name, name.c_str(), sizeof(rec.ch_name) - 1);
  return rec;
}

}  // namespace

// Takes either sign, so results and plain errno values can both be passed. A value missing from
// the table, such as -200, becomes "errno 200".
std::string errno_name(int err) {
  const int e = err < 0 ? -err : err;
  for (const ErrnoName& n : kErrnoNames) {
    if (n.err == e) return n.name;
  }
  return "errno " + std::to_string(e);
}

int driver_register(const std::string& name) {
  name_cmd rec = name_record(name);
  return issue(kRegister, &rec);
}

int driver_unregister(const std::string& name) {
  name_cmd rec = name_record(name);
  return issue(kUnregister, &rec);
}

int driver_is_server_connected(const std::string& name) {
  name_cmd rec = name_record(name);
  return issue(kIsServerConnected, &rec);
}

int driver_link_state(int* state) {
  link_state_cmd rec;
  memset(&rec, 0, sizeof(rec));
  rec.event_id = VEKAR_LINK_STATE_EVENT_ID;
  const int rc = issue(kLinkState, &rec);
  // On an error *state is left untouched. Otherwise a positive result is itself the state, and
  // with a result of 0 the state is read from the record.
  if (rc < 0) return rc;
  *state = rc > 0 ? rc : rec.cmd_ret;
  return 0;
}

namespace {

// A message command's block: its header for `name`, then room for `size`
// bytes of payload (zeroed).
std::vector<uint8_t> message_block(const std::string& name, uint32_t size, uint32_t timeout_ms) {
  // Header and payload share one allocation because the command gets a single pointer; the payload
  // starts right after sizeof(message_cmd).
  std::vector<uint8_t> block(sizeof(message_cmd) + size, 0);
  message_cmd hdr;
  memset(&hdr, 0, sizeof(hdr));
  strncpy(hdr.ch_name, name.c_str(), sizeof(hdr.ch_name) - 1);
  hdr.timeout_ms = timeout_ms;
  hdr.buffer_size = size;
  memcpy(block.data(), &hdr, sizeof(hdr));
  return block;
}

}  // namespace

int driver_send(const std::string& name, const void* payload, uint32_t size, uint32_t timeout_ms) {
  std::vector<uint8_t> block = message_block(name, size, timeout_ms);
  memcpy(block.data() + sizeof(message_cmd), payload, size);
  return issue(kSendMessage, block.data());
}

int driver_get(const std::string& name, void* buf, uint32_t size, uint32_t timeout_ms) {
  std::vector<uint8_t> block = message_block(name, size, timeout_ms);
  const int rc = issue(kGetMessage, block.data());
  // Copies just the bytes received, and nothing if the result exceeds the caller's buffer. In that
  // case, and on 0 or an error, buf stays as it was.
  if (rc > 0 && static_cast<uint32_t>(rc) <= size) memcpy(buf, block.data() + sizeof(message_cmd), static_cast<size_t>(rc));
  return rc;
}

std::string test_channel_name(const char* what) {
  // At most 31 characters: "vchk_" + what (up to 12) + "_" + the process id.
  std::string name = std::string("vchk_") + std::string(what).substr(0, 12) + "_" + std::to_string(getpid());
  // The parts before the process id take at most 5 + 12 + 1 = 18 characters, which leaves 13 for
  // its digits, so this cut does not reach them. "ssr" in process 4321 gives "vchk_ssr_4321".
  return name.substr(0, VEKAR_CH_NAME_SIZE - 1);
}

Client::Client(const std::string& name, vekar_ssr_cb callback) {
  const vekar_client_info info{name.c_str(), callback};
  client_ = vekar_register_client(&info);
}

Client::~Client() { release(); }

int Client::release() {
  if (client_ == nullptr) return 0;
  const int rc = vekar_unregister_client(client_);
  // Cleared on success alone: a second release, or the destructor after it, then does nothing,
  // while after a failure the destructor tries once more.
  if (rc == 0) client_ = nullptr;
  return rc;
}

bool Client::wait_for_server() const {
  for (int round = 0; round < 10; ++round) {
    if (vekar_client_is_server_connected(client_)) return true;
    usleep(100 * 1000);
  }
  // Asks again after the last sleep, so a server that connects during it is still seen.
  return vekar_client_is_server_connected(client_);
}

int Client::exchange(const void* req, uint32_t req_size, void* resp, uint32_t resp_size,
                     uint32_t timeout_ms) const {
  return vekar_client_send_message_sync(client_, req, req_size, resp, resp_size, timeout_ms);
}

std::string no_client(const std::string& name) { return "no client could be registered on " + name; }

std::string no_server(const std::string& name) {
  return "no SP app serves " + name + " (its server was not connected within 1000 ms)";
}

}  // namespace vekar_check
