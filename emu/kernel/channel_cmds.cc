// Channel registration commands of the control device.
#include <errno.h>

#include "kernel/commands.h"
#include "kernel/uapi.h"

namespace emu {
namespace {

std::string take_name(void* arg, CommandRecord& rec) {
  rec.ch_name = name_of(static_cast<uapi::name_cmd*>(arg)->ch_name);
  return rec.ch_name;
}

}  // namespace

int cmd_create_shareable(State& s, Lock&, void* arg, CommandRecord& rec) {
  Channel& ch = s.channels[take_name(arg, rec)];
  if (ch.shareable) return -EALREADY;
  ch.shareable = true;
  return 0;
}

int cmd_register(State& s, Lock&, void* arg, CommandRecord& rec) {
  std::string name = take_name(arg, rec);
  if (name.empty()) return -EINVAL;
  Channel& ch = s.channels[name];
  if (ch.ap_registered) return -EBUSY;
  ch.ap_registered = true;
  return 0;
}

int cmd_unregister(State& s, Lock&, void* arg, CommandRecord& rec) {
  auto it = s.channels.find(take_name(arg, rec));
  if (it == s.channels.end() || !it->second.ap_registered) return -EINVAL;
  it->second.ap_registered = false;
  return 0;
}

int cmd_is_server_connected(State& s, Lock&, void* arg, CommandRecord& rec) {
  auto it = s.channels.find(take_name(arg, rec));
  return it != s.channels.end() && it->second.sp_served ? 1 : 0;
}

}  // namespace emu
