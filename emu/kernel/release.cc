#include "kernel/release.h"

#include <algorithm>

#include "kernel/channels.h"
#include "kernel/waits.h"

namespace emu {

void release_process(uint64_t process) {
  if (process == 0) return;
  State& s = state();
  Lock lock(s.mu);
  for (auto& [name, ch] : s.channels) {
    if (!ch.ap_registered || ch.ap_owner != process) continue;
    // As an unregister would: messages for the AP side die with it.
    ch.ap_registered = false;
    ch.ap_owner = 0;
    drop_arrived_for_ap(ch);
    wake_all(ch.to_ap_waiters);
  }
  std::erase_if(s.dma_locks, [process](const DmaLock& l) { return l.owner == process; });
  std::erase_if(s.link_told, [process](const auto& told) { return told.first.first == process; });
}

}  // namespace emu
