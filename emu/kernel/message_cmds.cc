// Message commands of the control device: send message, get message and next
// request size. The queues and the SP side are in channel_cmds.cc.
#include <errno.h>
#include <string.h>

#include "kernel/channels.h"
#include "kernel/uapi.h"

namespace emu {

int cmd_send_message(State& s, Lock&, void* arg, CommandRecord& rec) {
  auto* hdr = static_cast<uapi::message_hdr*>(arg);
  rec.ch_name = name_of(hdr->ch_name);
  rec.timeout_ms = hdr->timeout_ms;
  rec.buffer_size = hdr->buffer_size;
  if (hdr->buffer_size == 0 || hdr->buffer_size > uapi::kMaxMessage) return -EINVAL;
  const uint8_t* payload = static_cast<const uint8_t*>(arg) + sizeof(*hdr);
  rec.payload.assign(payload, payload + hdr->buffer_size);
  SpMessage msg;
  msg.payload = rec.payload;
  return deliver_from_ap(s, rec.ch_name, std::move(msg));
}

int cmd_get_message(State& s, Lock& lock, void* arg, CommandRecord& rec) {
  auto* hdr = static_cast<uapi::message_hdr*>(arg);
  rec.ch_name = name_of(hdr->ch_name);
  rec.timeout_ms = hdr->timeout_ms;
  rec.buffer_size = hdr->buffer_size;
  rec.payload.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + sizeof(*hdr));
  const std::string name = rec.ch_name;
  const uint32_t room = hdr->buffer_size;
  if (room == 0) return -EINVAL;
  if (!channel_of(s, name).ap_registered) return -EINVAL;
  std::optional<Clock::time_point> deadline = deadline_after_ms(hdr->timeout_ms);
  int rc = wait_for_message(s, lock, name, Direction::ToAp, deadline ? &*deadline : nullptr);
  if (rc != 0) return rc;
  Channel& ch = channel_of(s, name);
  SpMessage msg = std::move(ch.to_ap.front().msg);
  ch.to_ap.pop_front();
  const size_t size = msg.payload.size();
  // Too large for the receiver: nothing is written, the size is reported.
  if (size != 0 && size <= room) memcpy(static_cast<uint8_t*>(arg) + sizeof(*hdr), msg.payload.data(), size);
  return static_cast<int>(size);
}

int cmd_next_request_size(State& s, Lock& lock, void* arg, CommandRecord& rec) {
  auto* cmd = static_cast<uapi::next_request_size*>(arg);
  rec.ch_name = name_of(cmd->ch_name);
  rec.payload.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + sizeof(*cmd));
  const std::string name = rec.ch_name;
  if (!channel_of(s, name).ap_registered) return -EINVAL;
  int rc = wait_for_message(s, lock, name, Direction::ToAp, nullptr);
  if (rc != 0) return rc;
  cmd->next_req_size = static_cast<uint32_t>(channel_of(s, name).to_ap.front().msg.payload.size());
  return 0;
}

}  // namespace emu
