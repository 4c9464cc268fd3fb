#include "kernel/release.h"

#include <algorithm>
#include <vector>

#include "emu/control.h"
#include "kernel/channels.h"
#include "kernel/waits.h"

namespace emu {

void release_process(uint64_t process) {
  if (process == 0) return;
  State& s = state();
  Lock lock(s.mu);
  // As an unregister would: the messages of the registration go with it,
  // its waits end, and a name nothing else refers to is forgotten.
  std::vector<Channel*> held;
  for (auto& [name, ch] : s.kernel->channels) {
    if (ch.ap_registered && ch.ap_owner == process) held.push_back(&ch);
  }
  for (Channel* ch : held) end_registration(s, synced(s, *ch));
  std::erase_if(s.kernel->dma_locks, [process](const DmaLock& l) { return l.owner == process; });
  std::erase_if(s.kernel->link_told, [process](const auto& told) { return told.first.first == process; });
}

void release_open_file(uint64_t process, int fd) {
  if (process == 0) return;
  State& s = state();
  Lock lock(s.mu);
  s.kernel->link_told.erase({process, fd});
}

size_t descriptor_entries() {
  State& s = state();
  Lock lock(s.mu);
  return s.kernel->link_told.size();
}

}  // namespace emu
