// Message commands of the control device: send message, get message and next
// request size. The queues and the SP side are in channel_cmds.cc. Each
// serves only the process that holds the channel's registration (to any
// other the name is one it has not registered: EINVAL), and a wait ends
// with its registration (ECANCELED).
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
  return deliver_from_ap(s, lock, name_of(hdr.ch_name), cmd.caller->process, t_msg);
}

int cmd_get_message(State& s, Lock& lock, Command& cmd) {
  const auto& hdr = cmd.as<uapi::message_hdr>();
  const std::optional<Clock::time_point> deadline = deadline_after_ms(hdr.timeout_ms);
  if (hdr.buffer_size == 0) return -EINVAL;
  Channel* ch = registration_of(s, name_of(hdr.ch_name), cmd.caller->process);
  if (ch == nullptr) return -EINVAL;
  const ApRegistration reg{ch->ap_owner, ch->ap_generation};
  int rc = wait_for_message(s, lock, *ch, Direction::ToAp, deadline ? &*deadline : nullptr, &reg);
  if (rc != 0) return rc;
  SpMessage msg = take_for_ap(s, *ch);
  const size_t size = msg.payload.size();
  // Too large for the receiver: nothing is written, the size is reported.
  if (size != 0 && size <= cmd.payload_size()) memcpy(cmd.payload(), msg.payload.data(), size);
  return static_cast<int>(size);
}

int cmd_next_request_size(State& s, Lock& lock, Command& cmd) {
  auto& rec = cmd.as<uapi::next_request_size>();
  Channel* ch = registration_of(s, name_of(rec.ch_name), cmd.caller->process);
  if (ch == nullptr) return -EINVAL;
  const ApRegistration reg{ch->ap_owner, ch->ap_generation};
  int rc = wait_for_message(s, lock, *ch, Direction::ToAp, nullptr, &reg);
  if (rc != 0) return rc;
  rec.next_req_size = static_cast<uint32_t>(synced(s, *ch).to_ap.front().msg.payload.size());
  return 0;
}

}  // namespace emu
