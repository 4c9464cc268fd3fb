// The owed-reply table: a fixed table of names, each in use while it has a
// reply owed or given up.
#define LOG_TAG "vekarlib"

#include "transport/owed_replies.h"

#include <string.h>
#include <time.h>

#include <atomic>

#include "common/log.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "transport/driver.h"
#include "vekar/vekar_transport.h"

namespace vekar {
namespace {

// A count this high means the SP has stopped answering; it is not raised
// further (the wait for the first owed reply decides for all of them).
constexpr uint32_t kMaxOwed = 64;

struct owed_entry {
  char name[kChNameSize] = {};
  uint32_t owed = 0;         // replies owed, oldest at `head`
  uint32_t head = 0;
  int64_t sent_ns[kMaxOwed] = {};  // each owed reply's request send time
  uint32_t given_up = 0;     // replies given up that may still come
  int64_t watch_until_ns = 0;

  bool in_use() const { return owed != 0 || given_up != 0; }
  void clear() {
    owed = 0;
    head = 0;
    given_up = 0;
    watch_until_ns = 0;
  }
  void push(int64_t sent) {
    if (owed >= kMaxOwed) return;
    sent_ns[(head + owed) % kMaxOwed] = sent;
    ++owed;
  }
  void pop() {
    head = (head + 1) % kMaxOwed;
    if (--owed == 0) head = 0;
  }
};

// Names with a reply owed at once. A process registers at most
// VEKAR_MAX_CHANNELS channels at a time, and names it no longer uses keep
// their entry only until their next exchange or the end of their watch.
constexpr int kEntries = 2 * VEKAR_MAX_CHANNELS;

// Taken under a name's exchange guard; nothing is taken under it.
mutex g_owed_lock ACQUIRED_AFTER(g_ch_lock);
owed_entry g_owed[kEntries] GUARDED_BY(g_owed_lock);


void note_in_use() REQUIRES(g_owed_lock) { g_owed_any_in_use.store(true, std::memory_order_release); }
void note_maybe_idle() REQUIRES(g_owed_lock) {
  for (const auto& e : g_owed) {
    if (e.in_use()) return;
  }
  g_owed_any_in_use.store(false, std::memory_order_release);
}

// The entry of `name`, or null.
owed_entry* find(const char* name) REQUIRES(g_owed_lock) {
  for (auto& e : g_owed) {
    if (e.in_use() && strncmp(e.name, name, kChNameSize) == 0) return &e;
  }
  return nullptr;
}

// The entry of `name`, taken when it has none; null when the table is full.
owed_entry* find_or_take(const char* name) REQUIRES(g_owed_lock) {
  if (owed_entry* e = find(name)) return e;
  for (auto& e : g_owed) {
    if (e.in_use()) continue;
    e.clear();
    copy_str_bounded(e.name, sizeof(e.name), name);
    return &e;
  }
  return nullptr;
}

}  // namespace

std::atomic<bool> g_owed_any_in_use{false};

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t note_owed_reply(const char* ch_name, int64_t sent_ns) {
  static constexpr char kRoutine[] = "note_owed_reply";
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  owed_entry* e = find_or_take(name);
  if (e == nullptr) {
    LOGE_AS(kRoutine, "No room to note a late reply: ch_name[%s]\n", name);
    return 0;
  }
  e->push(sent_ns);
  note_in_use();
  return e->owed;
}

uint32_t owed_reply_count(const char* ch_name, int64_t* oldest_sent_ns) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  const owed_entry* e = find(name);
  if (e == nullptr || e->owed == 0) return 0;
  if (oldest_sent_ns != nullptr) *oldest_sent_ns = e->sent_ns[e->head];
  return e->owed;
}

uint32_t settle_owed_reply(const char* ch_name) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  owed_entry* e = find(name);
  if (e == nullptr || e->owed == 0) return 0;
  e->pop();
  if (!e->in_use()) note_maybe_idle();
  return e->owed;
}

void give_up_owed_replies(const char* ch_name, int64_t watch_until_ns) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  owed_entry* e = find(name);
  if (e == nullptr || e->owed == 0) return;
  e->given_up += e->owed;
  if (e->given_up > kMaxOwed) e->given_up = kMaxOwed;
  if (watch_until_ns > e->watch_until_ns) e->watch_until_ns = watch_until_ns;
  e->owed = 0;
  e->head = 0;
}

uint32_t replies_outstanding(const char* ch_name) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  const owed_entry* e = find(name);
  return e != nullptr ? e->owed + e->given_up : 0;
}

bool name_may_be_behind(const char* ch_name) {
  const int64_t now_ns = monotonic_ns();
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  owed_entry* e = find(name);
  if (e == nullptr) return false;
  if (e->given_up != 0 && now_ns >= e->watch_until_ns) {
    e->given_up = 0;
    e->watch_until_ns = 0;
    if (!e->in_use()) note_maybe_idle();
  }
  return e->in_use();
}

void settle_taken_messages(const char* ch_name, uint32_t taken, int64_t sent_ns) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  owed_entry* e = find_or_take(name);
  if (e == nullptr) return;
  const uint32_t from_given_up = taken < e->given_up ? taken : e->given_up;
  e->given_up -= from_given_up;
  taken -= from_given_up;
  while (taken != 0 && e->owed != 0) {
    e->pop();
    --taken;
  }
  // What is left of `taken` is the exchange's own reply; when it was not
  // among them it is still to come.
  if (taken == 0) e->push(sent_ns);
  if (e->given_up == 0) e->watch_until_ns = 0;
  if (e->in_use()) {
    note_in_use();
  } else {
    note_maybe_idle();
  }
}

void forget_owed_replies(const char* ch_name) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  if (owed_entry* e = find(name)) e->clear();
  note_maybe_idle();
}

void forget_all_owed_replies() {
  lock_guard lock(g_owed_lock);
  for (auto& e : g_owed) e.clear();
  g_owed_any_in_use.store(false, std::memory_order_release);
}

}  // namespace vekar
