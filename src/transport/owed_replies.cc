// The owed-reply counts: a fixed table of names, each in use while it has a
// reply owed.
#define LOG_TAG "vekarlib"

#include "transport/owed_replies.h"

#include <string.h>

#include "common/log.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "common/thread_annotations.h"
#include "transport/driver.h"
#include "vekar/vekar_transport.h"

namespace vekar {
namespace {

struct owed_entry {
  char name[kChNameSize] = {};
  uint32_t count = 0;  // free at 0
};

// Names with a reply owed at once. A process registers at most
// VEKAR_MAX_CHANNELS channels at a time, and names it no longer uses keep
// their entry only until their next exchange.
constexpr int kEntries = 2 * VEKAR_MAX_CHANNELS;
// A count this high means the SP has stopped answering; it is not raised
// further (the wait for the first owed reply decides for all of them).
constexpr uint32_t kMaxOwed = 64;

mutex g_owed_lock;
owed_entry g_owed[kEntries] GUARDED_BY(g_owed_lock);

// The entry of `name`, or null.
owed_entry* find(const char* name) REQUIRES(g_owed_lock) {
  for (auto& e : g_owed) {
    if (e.count != 0 && strncmp(e.name, name, kChNameSize) == 0) return &e;
  }
  return nullptr;
}

}  // namespace

uint32_t note_owed_reply(const char* ch_name) {
  static constexpr char kRoutine[] = "note_owed_reply";
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  if (owed_entry* e = find(name)) {
    if (e->count < kMaxOwed) ++e->count;
    return e->count;
  }
  for (auto& e : g_owed) {
    if (e.count != 0) continue;
    copy_str_bounded(e.name, sizeof(e.name), name);
    e.count = 1;
    return 1;
  }
  LOGE_AS(kRoutine, "No room to note a late reply: ch_name[%s]\n", name);
  return 0;
}

uint32_t settle_owed_reply(const char* ch_name) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  owed_entry* e = find(name);
  if (e == nullptr) return 0;
  return --e->count;
}

uint32_t owed_reply_count(const char* ch_name) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  const owed_entry* e = find(name);
  return e != nullptr ? e->count : 0;
}

void forget_owed_replies(const char* ch_name) {
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), ch_name);
  lock_guard lock(g_owed_lock);
  if (owed_entry* e = find(name)) e->count = 0;
}

void forget_all_owed_replies() {
  lock_guard lock(g_owed_lock);
  for (auto& e : g_owed) e.count = 0;
}

}  // namespace vekar
