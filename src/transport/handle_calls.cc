// The table of library-made handles and the calls inside them. Each slot
// holds a handle's address and one word: the number of calls inside in the
// low bits, and two flags. Entering is a fetch-add followed by a check that
// the slot still holds the handle, so a slot is never locked.
#define LOG_TAG "vekarlib"

#include "transport/handle_calls.h"

#include <sched.h>
#include <stdint.h>

#include <atomic>

#include "common/log.h"
#include "vekar/vekar_transport.h"

namespace vekar {

struct handle_slot {
  std::atomic<const void*> handle{nullptr};
  std::atomic<uint32_t> word{0};
};

namespace {

constexpr uint32_t kClosing = 1u << 31;   // unregistration under way
constexpr uint32_t kDetached = 1u << 30;  // leaves the table when idle
constexpr uint32_t kFlags = kClosing | kDetached;
constexpr uint32_t kCalls = ~kFlags;

// Registered handles, and handles released but kept readable.
constexpr size_t kSlots = 4 * VEKAR_MAX_CHANNELS;
// How many times begin_close looks again at calls passing through.
constexpr int kPassingSpins = 2000;

handle_slot g_slots[kSlots];

// Where a handle's search starts: a handle is entered at the first free slot
// from there, so it is usually found at once.
size_t home(const void* handle) { return (reinterpret_cast<uintptr_t>(handle) >> 4) % kSlots; }

handle_slot* find(const void* handle) {
  const size_t start = home(handle);
  for (size_t i = 0; i < kSlots; ++i) {
    handle_slot& s = g_slots[(start + i) % kSlots];
    if (s.handle.load() == handle) return &s;
  }
  return nullptr;
}

// Frees the slot of a handle whose calls have all left.
void clear_slot(handle_slot* slot) {
  slot->word.fetch_and(~kFlags);
  slot->handle.store(nullptr);
}

// One call leaves `slot`; the last to leave a detached slot frees it.
void leave(handle_slot* slot) {
  if (slot->word.fetch_sub(1) - 1 == kDetached) clear_slot(slot);
}

}  // namespace

bool track_handle(const void* handle) {
  static constexpr char kRoutine[] = "track_handle";
  const size_t start = home(handle);
  for (size_t i = 0; i < kSlots; ++i) {
    handle_slot& s = g_slots[(start + i) % kSlots];
    const void* expected = nullptr;
    if (s.handle.load() == nullptr && s.handle.compare_exchange_strong(expected, handle)) return true;
  }
  LOGE_AS(kRoutine, "Handle table full: calls on handle [%p] are not tracked\n", handle);
  return false;
}

close_start begin_close(const void* handle) {
  handle_slot* slot = find(handle);
  if (slot == nullptr) return close_start::untracked;
  for (int spin = 0;; ++spin) {
    uint32_t word = slot->word.load();
    if ((word & kFlags) != 0) return close_start::busy;  // closed by another thread already
    if ((word & kCalls) == 0 && slot->word.compare_exchange_strong(word, word | kClosing)) {
      if (slot->handle.load() == handle) return close_start::closing;
      slot->word.fetch_and(~kClosing);
      return close_start::untracked;
    }
    if (spin == kPassingSpins) return close_start::busy;
    sched_yield();
  }
}

void cancel_close(const void* handle) {
  if (handle_slot* slot = find(handle)) slot->word.fetch_and(~kClosing);
}

void end_close(const void* handle) {
  handle_slot* slot = find(handle);
  if (slot == nullptr) return;
  // Calls that arrived meanwhile only touched the slot and are leaving.
  while ((slot->word.load() & kCalls) != 0) sched_yield();
  clear_slot(slot);
}

void untrack_handle(const void* handle) {
  handle_slot* slot = find(handle);
  if (slot == nullptr) return;
  uint32_t word = slot->word.load();
  for (;;) {
    if ((word & kCalls) == 0) {
      if (slot->word.compare_exchange_weak(word, word | kDetached)) {
        clear_slot(slot);
        return;
      }
    } else if (slot->word.compare_exchange_weak(word, word | kDetached)) {
      return;  // the last call to leave frees the slot
    }
  }
}

handle_call::handle_call(const void* handle) {
  if (handle == nullptr) return;
  handle_slot* slot = find(handle);
  if (slot == nullptr) return;
  const uint32_t word = slot->word.fetch_add(1);
  if (slot->handle.load() != handle || (word & kDetached) != 0) {
    leave(slot);  // the slot moved on meanwhile: untracked
    return;
  }
  if ((word & kClosing) != 0) {
    leave(slot);
    refused_ = true;
    return;
  }
  slot_ = slot;
}

handle_call::~handle_call() {
  if (slot_ != nullptr) leave(slot_);
}

bool report_refused_call(const char* routine) {
  LOGE_AS(routine, "Handle is being unregistered\n");
  return true;
}

}  // namespace vekar
