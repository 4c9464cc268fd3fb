// The drivers' half of the test bed's interface (interface/testbed_interface.h):
// what the control API reads and changes in the drivers.
#include <errno.h>

#include "interface/testbed_interface.h"
#include "kernel/channels.h"
#include "kernel/waits.h"

namespace emu {

// Works directly on s.kernel, the drivers' state, and keeps nothing of its own. Setters that
// concern blocked threads change their field or epoch first and wake the matching queue last, so a
// woken thread finds the new value. The two functions handed a Lock may sleep with the state lock
// released, so whatever a caller read before them can be out of date afterwards.
DriverHooks& driver_hooks(State& s) { return s.kernel->hooks; }

bool driver_link_up(const State& s) { return s.kernel->link_up; }

void set_driver_link(State& s, bool up) {
  // Setting the present state again is no transition: no timeline event, no epoch step, no
  // wake-up.
  if (s.kernel->link_up == up) return;
  note_on_timeline(s, up ? TimelineEvent::Kind::LinkUp : TimelineEvent::Kind::LinkDown);
  s.kernel->link_up = up;
  ++s.kernel->link_epoch;
  // Counts drops only, so run_without_state_lock can tell that the link fell during its work even
  // if it is up again. Down then up adds 2 to link_epoch but 1 here.
  if (!up) ++s.kernel->down_epoch;
  wake_all(s.kernel->sp_changes);
}

bool wait_until_booted(State& s, Lock& lock, Clock::time_point deadline) {
  while (sp_booting(s) || !s.kernel->link_up) {
    // No queue is named because block() enrols every waiter in sp_changes, which set_driver_link
    // wakes. Only a time-out gives up; a signal's -EINTR just checks the condition again.
    if (wait_on(lock, {}, &deadline) == -ETIMEDOUT) return false;
  }
  return true;
}

int link_waiter_count(const State& s) { return s.kernel->link_waiters; }

bool driver_ssr_enabled(const State& s) { return s.kernel->ssr_enabled; }

void answer_link_up_as_result(State& s, bool on) { s.kernel->link_state_as_result = on; }

bool channel_registered(const State& s, const std::string& name) {
  auto it = s.kernel->channels.find(name);
  return it != s.kernel->channels.end() && it->second.ap_registered;
}

bool channel_shareable(const State& s, const std::string& name) {
  auto it = s.kernel->channels.find(name);
  return it != s.kernel->channels.end() && it->second.shareable;
}

size_t channels_in_table(const State& s) { return s.kernel->channels.size(); }

size_t queued_for_ap(State& s, const std::string& name) {
  const Channel* ch = find_channel(s, name);
  return ch == nullptr ? 0 : ch->to_ap.size();
}

size_t queued_for_sp(State& s, const std::string& name) {
  const Channel* ch = find_channel(s, name);
  return ch == nullptr ? 0 : ch->to_sp.size();
}

int sp_client_post(State& s, const std::string& name, SpMessage msg) {
  // Checked before the channel is touched, so a refused post does not mark it as having an SP
  // client.
  if (!sp_side_up(s)) return -ENOTCONN;
  channel_of(s, name).sp_client = true;
  return post_for_ap(s, name, std::move(msg), Clock::now());
}

int sp_client_take(State& s, Lock& lock, const std::string& name, const Clock::time_point* deadline,
                   SpMessage* message) {
  Channel& ch = channel_of(s, name);
  ch.sp_client = true;
  int rc = wait_for_message(s, lock, ch, Direction::ToSp, deadline);
  if (rc != 0) return rc;
  SpMessage msg = take_for_sp(s, ch);
  forget_if_unused(s, ch);
  // Read before the move below, which may leave the payload empty. With a null message pointer the
  // message is still consumed and only its size is returned.
  const int size = static_cast<int>(msg.payload.size());
  if (message != nullptr) *message = std::move(msg);
  return size;
}

DmaSyncCounts dma_sync_counts_of(const State& s, uint64_t dev, uint64_t ino) {
  auto it = s.kernel->dma_sync.find({dev, ino});
  if (it == s.kernel->dma_sync.end()) return {};
  return {it->second.starts, it->second.ends, it->second.unmatched_ends, it->second.open};
}

bool dma_syncs_balanced(const State& s) {
  for (const auto& [id, sync] : s.kernel->dma_sync) {
    // Both counts matter: with open at 0 but one unmatched end the answer is still false. An empty
    // table counts as balanced.
    if (sync.open != 0 || sync.unmatched_ends != 0) return false;
  }
  return true;
}

DmaSyncCounts dma_sync_sum(const State& s) {
  DmaSyncCounts total;
  for (const auto& [id, sync] : s.kernel->dma_sync) {
    total.starts += sync.starts;
    total.ends += sync.ends;
    total.unmatched_ends += sync.unmatched_ends;
    total.open += sync.open;
  }
  return total;
}

std::vector<DmaLockInfo> dma_lock_list(const State& s) {
  std::vector<DmaLockInfo> out;
  for (const auto& l : s.kernel->dma_locks) out.push_back({l.ch_name, l.fd, l.region->size});
  return out;
}

// Without an entry event_is_signaled answers false. Threads waiting for the id sit in
// event_waiters, which this neither changes nor wakes.
void forget_event(State& s, uint32_t id) { s.kernel->events.erase(id); }

void abort_event_waits_locked(State& s) {
  // wait_event remembers this number before it sleeps. A wait begun at 4 finds 5 and ends as
  // aborted, unless its event is signalled by then; one begun afterwards starts from 5 and is
  // unaffected.
  ++s.kernel->event_abort_epoch;
  wake_all(s.kernel->event_aborts);
}

std::optional<uint32_t> last_ssr_state(const State& s) { return s.kernel->ssr_state; }

// load_fw_cmac counts a table only after its length and address checks, so rejected loads do not
// show here.
uint64_t fw_cmac_tables_loaded(const State& s) { return s.kernel->fw_cmac_loads; }

}  // namespace emu
