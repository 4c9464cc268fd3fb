// The send-modified-message command: a message with a four-entry DMA table.
//
// The driver resolves each entry's descriptor in the calling process (an entry
// with descriptor -1 is empty, and its offset must be 0, as every empty entry
// is sent so), refuses a descriptor that is not a DMA buffer shared with the
// SP's VM, and gives the SP side the buffer's memory with the message. A
// non-empty entry's offset must leave room in the payload for the 64-bit field
// that refers to the buffer. The message then takes the same path
// as a plain one: to the channel's SP app, or to the SP-side client of an AP
// server.
#include <errno.h>

#include "kernel/channels.h"
#include "kernel/control_cmds.h"
#include "kernel/dmabuf.h"
#include "kernel/uapi.h"

namespace emu {

int cmd_send_modified(State& s, Lock& lock, Command& cmd) {
  const auto& hdr = cmd.as<uapi::modified_message_hdr>();
  const uint32_t size = hdr.buffer_size;
  if (size == 0 || size > uapi::kMaxMessage) return -EINVAL;
  SpMessage msg;
  msg.payload.assign(cmd.payload(), cmd.payload() + cmd.payload_size());
  msg.has_dma_table = true;
  for (int i = 0; i < 4; ++i) {
    DmaRef& ref = msg.dma_table[i];
    ref.fd = hdr.info_table[i].fd;
    ref.offset = hdr.info_table[i].offset;
    if (ref.fd == -1) {
      if (ref.offset != 0) return -EINVAL;
      continue;
    }
    if (int rc = resolve_sp_dma_buf(cmd, ref.fd, &ref.memory); rc != 0) return rc;
    if (ref.offset > size || size - ref.offset < sizeof(uint64_t)) return -EINVAL;
  }
  return deliver_from_ap(s, lock, name_of(hdr.ch_name), cmd.caller->process, msg);
}

}  // namespace emu
