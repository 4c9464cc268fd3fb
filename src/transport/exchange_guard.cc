// Per-channel-name exchange guards: a fixed table of slots, each a name and a
// mutex, in use while some thread holds or waits for that name's guard.
#include "transport/exchange_guard.h"

#include <string.h>

#include <mutex>

#include <vekar_base/never_destroyed.h>
#include "common/mutex.h"
#include "common/strings.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "transport/driver.h"

namespace vekar {
namespace {

// Guards the slots' names and users. A leaf: never held while a slot's
// exchange mutex is taken or released, nor across anything else.
mutex g_slots_lock ACQUIRED_AFTER(g_ch_lock);

}  // namespace

struct exchange_slot {
  char name[kChNameSize] GUARDED_BY(g_slots_lock) = {};
  int users GUARDED_BY(g_slots_lock) = 0;  // holders and waiters; the slot is free at 0
  // Held by the guard for its life (from its constructor to its destructor),
  // which the analysis cannot follow: a plain mutex. Its place in the lock
  // order: after the service client's lock and the stop lock, before g_ch_lock
  // (an exchange takes the owed-reply table's lock and, through a command,
  // the open lock; it never takes g_ch_lock). One name's guard at a time.
  std::mutex exchange;
};

namespace {

// Names in use at once: each has a thread holding or waiting for its guard.
// When all are taken, a new name waits for one to be freed.
constexpr int kSlots = 2 * VEKAR_MAX_CHANNELS;

never_destroyed<condition_variable> g_slot_freed_storage;
condition_variable& g_slot_freed = g_slot_freed_storage.get();
exchange_slot g_slots[kSlots];
// Slots with a user: a search has seen every name in use once it has passed
// this many, and stops there (at the first slot when none is in use).
int g_slots_in_use GUARDED_BY(g_slots_lock) = 0;

// The slot of `name`, taken by one more user.
exchange_slot* find_or_take(unique_lock& lock, const char* name) REQUIRES(g_slots_lock) {
  for (;;) {
    exchange_slot* free_slot = nullptr;
    int in_use_seen = 0;
    for (auto& s : g_slots) {
      if (s.users != 0) {
        // A slot holds the name cut to the table's size, as a channel does.
        if (strncmp(s.name, name, kChNameSize - 1) == 0) {
          ++s.users;
          return &s;
        }
        ++in_use_seen;
      } else if (free_slot == nullptr) {
        free_slot = &s;
      }
      if (free_slot != nullptr && in_use_seen == g_slots_in_use) break;  // the name is in no slot
    }
    if (free_slot != nullptr) {
      copy_str_bounded(free_slot->name, sizeof(free_slot->name), name);
      free_slot->users = 1;
      ++g_slots_in_use;
      return free_slot;
    }
    g_slot_freed.wait(lock);
  }
}

}  // namespace

channel_exchange_guard::channel_exchange_guard(const char* ch_name) {
  if (ch_name == nullptr) return;
  {
    unique_lock lock(g_slots_lock);
    slot_ = find_or_take(lock, ch_name);
  }
  slot_->exchange.lock();
}

channel_exchange_guard::~channel_exchange_guard() {
  if (slot_ == nullptr) return;
  slot_->exchange.unlock();
  lock_guard lock(g_slots_lock);
  if (--slot_->users == 0) {
    --g_slots_in_use;
    g_slot_freed.notify_all();
  }
}

}  // namespace vekar
