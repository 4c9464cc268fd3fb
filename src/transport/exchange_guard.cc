// Per-channel-name exchange guards: a fixed table of slots, each a name and
// one state word (the name's holder, its users and the slot's generation).
//
// A slot keeps its name when its last user leaves, so the next exchange on
// that name finds it again and takes it with one compare-and-swap, and leaves
// it with one atomic subtraction: an exchange that meets no other takes no
// lock. Only placing a name in a slot (a new name, or one whose slot went to
// another name) and waiting (for the name's holder, or for a slot when every
// slot has users) take g_slots_lock.
#include "transport/exchange_guard.h"

#include <stdint.h>
#include <string.h>

#include <atomic>

#include <vekar_base/never_destroyed.h>
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "transport/driver.h"

namespace vekar {

lock_family g_exchange_guards;

namespace {

// The state word of a slot:
//   bit 0       kHeld: a thread holds the name's guard
//   bits 1-29   users: holders and waiters
//   bit 30      kNaming: the slot is being given a name (it matches none)
//   bits 32-63  generation: 0 while the slot has never had a name, raised
//               each time it is given one, so that a look at a slot's name
//               followed by a compare-and-swap on its state word fails when
//               the slot went to another name in between
constexpr uint64_t kHeld = 1;
constexpr uint64_t kUser = 2;
constexpr uint64_t kUsers = ((uint64_t{1} << 30) - 1) & ~kHeld;
constexpr uint64_t kNaming = uint64_t{1} << 30;
constexpr uint64_t kGeneration = uint64_t{1} << 32;
constexpr uint64_t kGenerations = ~(kGeneration - 1);

constexpr int kNameWords = kChNameSize / sizeof(uint64_t);
static_assert(kChNameSize % sizeof(uint64_t) == 0);

// A channel name as the table compares it, in words.
struct packed_name {
  uint64_t words[kNameWords];

  explicit packed_name(const channel_name_field& name) { memcpy(words, name.bytes, sizeof(words)); }
};

}  // namespace

struct exchange_slot {
  std::atomic<uint64_t> state{0};
  // Written only while the slot is being named (kNaming set, under
  // g_slots_lock); read by any thread, which then checks the state word.
  std::atomic<uint64_t> name[kNameWords] = {};

  bool holds(const packed_name& n) const {
    for (int i = 0; i < kNameWords; ++i) {
      if (name[i].load(std::memory_order_relaxed) != n.words[i]) return false;
    }
    return true;
  }
};

namespace {

// Serialises the naming of slots, and the waits: for a name's holder to leave
// and for a slot to be free to take another name. A leaf: nothing is taken
// under it.
mutex g_slots_lock ACQUIRED_AFTER(g_ch_lock);

// Names with a slot at once. A name whose slot has users keeps it; when every
// slot has users, a new name waits for one of them to have none.
constexpr int kSlots = 2 * VEKAR_MAX_CHANNELS;
static_assert((kSlots & (kSlots - 1)) == 0, "slot search wraps with a mask");

exchange_slot g_slots[kSlots];
never_destroyed<condition_variable> g_slots_changed_storage;
// A holder left a slot that has waiters, or a slot's last user left while a
// new name waits for a slot.
condition_variable& g_slots_changed = g_slots_changed_storage.get();
// Threads waiting for a slot to take a new name.
std::atomic<int> g_naming_waiters{0};

// Where the search for a name starts; it goes on slot by slot from there.
int home(const packed_name& n) {
  return static_cast<int>((n.words[0] * 0x9E3779B97F4A7C15ull) >> 58) & (kSlots - 1);
}

enum class join {
  held,     // the caller holds the name's guard
  waiting,  // the caller waits for the name's holder
  absent,   // no slot has the name
  moved,    // the slot seen went to another name meanwhile: search again
};

// Joins the slot of `n` as its holder when no one holds it, else as a
// waiter. A slot is given a name at the first slot from the name's home that
// has no name or no users, and a slot never goes back to having had no name,
// so the search ends at the first slot that never had one.
join search_once(const packed_name& n, exchange_slot** out) {
  const int start = home(n);
  for (int i = 0; i < kSlots; ++i) {
    exchange_slot& s = g_slots[(start + i) & (kSlots - 1)];
    uint64_t state = s.state.load(std::memory_order_seq_cst);
    if ((state & kGenerations) == 0) return join::absent;
    if ((state & kNaming) != 0 || !s.holds(n)) continue;
    // The name seen belongs to this generation of the slot: the swap below
    // fails if the slot is given another name meanwhile.
    const uint64_t named = state & kGenerations;
    for (;;) {
      const bool free = (state & kHeld) == 0;
      const uint64_t want = free ? state + kUser + kHeld : state + kUser;
      if (s.state.compare_exchange_weak(state, want, std::memory_order_seq_cst)) {
        *out = &s;
        return free ? join::held : join::waiting;
      }
      if ((state & kGenerations) != named || (state & kNaming) != 0) return join::moved;
    }
  }
  return join::absent;
}

join join_slot(const packed_name& n, exchange_slot** out) {
  join how;
  do {
    how = search_once(n, out);
  } while (how == join::moved);
  return how;
}

// Gives `n` a slot with its caller as holder: the first slot from the name's
// home that never had a name or has no users. Null when every slot has
// users. The name is absent from the table (checked under the same lock).
exchange_slot* name_slot(const packed_name& n) REQUIRES(g_slots_lock) {
  const int start = home(n);
  for (int i = 0; i < kSlots; ++i) {
    exchange_slot& s = g_slots[(start + i) & (kSlots - 1)];
    uint64_t state = s.state.load(std::memory_order_seq_cst);
    while ((state & (kUsers | kHeld | kNaming)) == 0) {
      const uint64_t generation = (state & kGenerations) + kGeneration;
      if (!s.state.compare_exchange_weak(state, generation | kNaming, std::memory_order_seq_cst)) {
        continue;  // a user came meanwhile: look at the new state
      }
      for (int w = 0; w < kNameWords; ++w) s.name[w].store(n.words[w], std::memory_order_relaxed);
      s.state.store(generation | kUser | kHeld, std::memory_order_release);
      return &s;
    }
  }
  return nullptr;
}

// Waits until the caller, a waiter of `slot`, holds it.
void wait_to_hold(unique_lock& lock, exchange_slot* slot) REQUIRES(g_slots_lock) {
  for (;;) {
    uint64_t state = slot->state.load(std::memory_order_seq_cst);
    while ((state & kHeld) == 0) {
      if (slot->state.compare_exchange_weak(state, state | kHeld, std::memory_order_seq_cst)) {
        return;
      }
    }
    g_slots_changed.wait(lock);
  }
}

// Wakes the waiters after a slot's state changed (taking the lock orders the
// change before any waiter's next look).
void wake_waiters() {
  { lock_guard lock(g_slots_lock); }
  g_slots_changed.notify_all();
}

}  // namespace

channel_exchange_guard::channel_exchange_guard(const char* ch_name) {
  if (ch_name != nullptr) take(channel_name_field(ch_name));
  g_exchange_guards.acquire();
}

channel_exchange_guard::channel_exchange_guard(const channel_name_field& name) {
  take(name);
  g_exchange_guards.acquire();
}

void channel_exchange_guard::take(const channel_name_field& name) {
  const packed_name n(name);
  join how = join_slot(n, &slot_);
  if (how == join::held) return;
  unique_lock lock(g_slots_lock);
  if (how == join::absent) {
    for (;;) {
      // Names are placed only under the lock: look again before placing it.
      how = join_slot(n, &slot_);
      if (how != join::absent) break;
      if ((slot_ = name_slot(n)) != nullptr) return;
      g_naming_waiters.fetch_add(1);
      // A slot whose last user left since the search is seen by this look.
      slot_ = name_slot(n);
      if (slot_ == nullptr) g_slots_changed.wait(lock);
      g_naming_waiters.fetch_sub(1);
      if (slot_ != nullptr) return;
    }
    if (how == join::held) return;
  }
  wait_to_hold(lock, slot_);
}

channel_exchange_guard::~channel_exchange_guard() {
  g_exchange_guards.release();
  if (slot_ == nullptr) return;
  // Sequentially consistent with a new name's look at the slots after it
  // counted itself among the waiters: one of the two sees the other.
  const uint64_t left = slot_->state.fetch_sub(kUser + kHeld, std::memory_order_seq_cst) - (kUser + kHeld);
  if ((left & kUsers) != 0 || g_naming_waiters.load() != 0) wake_waiters();
}

}  // namespace vekar
