// Message commands of the control device: send message, get message and next
// request size. The queues and the SP side are in channel_cmds.cc.
#include <errno.h>
#include <string.h>

#include "kernel/channels.h"
#include "kernel/control_cmds.h"
#include "kernel/uapi.h"

namespace emu {

int cmd_send_message(State& s, Lock& lock, Command& cmd) {
  const auto& hdr = cmd.as<uapi::message_hdr>();
  if (hdr.buffer_size == 0 || hdr.buffer_size > uapi::kMaxMessage) return -EINVAL;
  // The request as the SP side gets it, in memory this thread's sends reuse
  // (an app takes its own copy of what it keeps).
  thread_local SpMessage t_msg;
  t_msg.payload.assign(cmd.payload(), cmd.payload() + cmd.payload_size());
  const std::string name = name_of(hdr.ch_name);
  return deliver_from_ap(s, lock, name, channel_of(s, name), t_msg);
}

int cmd_get_message(State& s, Lock& lock, Command& cmd) {
  const auto& hdr = cmd.as<uapi::message_hdr>();
  const std::optional<Clock::time_point> deadline = deadline_after_ms(hdr.timeout_ms);
  if (hdr.buffer_size == 0) return -EINVAL;
  Channel& ch = channel_of(s, name_of(hdr.ch_name));
  if (!ch.ap_registered) return -EINVAL;
  int rc = wait_for_message(s, lock, ch, Direction::ToAp, deadline ? &*deadline : nullptr);
  if (rc != 0) return rc;
  SpMessage msg = take_for_ap(s, ch);
  const size_t size = msg.payload.size();
  // Too large for the receiver: nothing is written, the size is reported.
  if (size != 0 && size <= cmd.payload_size()) memcpy(cmd.payload(), msg.payload.data(), size);
  return static_cast<int>(size);
}

int cmd_next_request_size(State& s, Lock& lock, Command& cmd) {
  auto& rec = cmd.as<uapi::next_request_size>();
  Channel& ch = channel_of(s, name_of(rec.ch_name));
  if (!ch.ap_registered) return -EINVAL;
  int rc = wait_for_message(s, lock, ch, Direction::ToAp, nullptr);
  if (rc != 0) return rc;
  rec.next_req_size = static_cast<uint32_t>(synced(s, ch).to_ap.front().msg.payload.size());
  return 0;
}

}  // namespace emu
