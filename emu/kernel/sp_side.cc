// The drivers' half of the interface with the SP (interface/sp_interface.h):
// what the SP asks of the driver.
#include <errno.h>

#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"
#include "kernel/channels.h"
#include "kernel/waits.h"

namespace emu {

namespace {

void note(State& s, TimelineEvent::Kind kind) REQUIRES(s.mu) {
  if (s.kernel->hooks.timeline == nullptr) return;
  TimelineEvent event;
  event.kind = kind;
  event.start_ns = event.end_ns = monotonic_ns();
  s.kernel->hooks.timeline(s, std::move(event));
}

}  // namespace

void note_on_timeline(State& s, TimelineEvent::Kind kind) { note(s, kind); }

uint64_t link_down_count(const State& s) { return s.kernel->down_epoch; }

void link_goes_down(State& s) {
  if (s.kernel->link_up) {
    note(s, TimelineEvent::Kind::LinkDown);
    s.kernel->link_up = false;
    ++s.kernel->link_epoch;
    ++s.kernel->down_epoch;
    // What the SP side kept of every channel is stale now: dropped at once,
    // not at the channel's next use, which may never come.
    sweep_channels(s);
  }
  wake_all(s.kernel->sp_changes);
}

void link_comes_up(State& s) {
  if (!s.kernel->link_up) note(s, TimelineEvent::Kind::LinkUp);
  s.kernel->link_up = true;
  ++s.kernel->link_epoch;
  wake_all(s.kernel->sp_changes);
}

void drop_dma_locks(State& s) { s.kernel->dma_locks.clear(); }

void signal_sp_event(State& s, uint32_t id) {
  signal_event_locked(s, id);
}

void sp_timing_changed(State& s) { wake_all(s.kernel->sp_changes); }

bool buffer_locked_to(const State& s, const DmaRegion& region, const std::string& channel) {
  for (const DmaLock& lock : s.kernel->dma_locks) {
    if (lock.ch_name == channel && lock.region && lock.region->dev == region.dev &&
        lock.region->ino == region.ino) {
      return true;
    }
  }
  return false;
}

bool cpu_access_open(const State& s, const DmaRegion& region) {
  auto it = s.kernel->dma_sync.find({region.dev, region.ino});
  return it != s.kernel->dma_sync.end() && it->second.open != 0;
}

}  // namespace emu
