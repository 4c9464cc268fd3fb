// Host system log: one logcat-style line per entry on stderr, filtered by
// ANDROID_LOG_TAGS (for example "*:d" or "vekarlib:v *:e"; default: info and
// above), and, once a test switches capture on, a record of every entry.
// An entry that is neither shown nor captured is not formatted at all.
//
// The log may be called from a signal handler (as the real one may), so the
// write path takes no lock and allocates nothing: entries go into a fixed ring
// of slots claimed with an atomic counter, and lines are written with write(2).
// The ring is allocated when capture is first switched on and kept from then
// on, so a process that never captures has none.
#include <android/log.h>

#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "vekar_platform/log_capture.h"

namespace {

// Entries kept: the most a test logs between two clears is a few hundred.
constexpr size_t kSlots = 1 << 11;
constexpr size_t kTextSize = 480;
constexpr size_t kTagSize = 24;

// A slot's state word: 0 never used; index + 1 once the entry of that index is
// complete; kBusy | index while a writer or a reader holds it. Ownership moves
// only by compare-and-swap, so a writer that reuses a slot a lap later (or a
// reader copying it) is ordered after whoever held it before.
constexpr uint64_t kBusy = 1ull << 63;
constexpr int kClaimTries = 1000;

struct Slot {
  std::atomic<uint64_t> seq{0};
  int buf;
  int prio;
  char tag[kTagSize];
  char text[kTextSize];
};

std::atomic<Slot*> g_slots{nullptr};  // the ring, kSlots long, once allocated
std::atomic<uint64_t> g_next{0};
std::atomic<uint64_t> g_cleared_at{0};
std::atomic<bool> g_capture{false};
std::atomic<unsigned long> g_print_calls{0};

// Filter, parsed once (the first entry may come from any thread).
struct Filter {
  char tag[kTagSize];
  int prio;
};
constexpr int kMaxFilters = 16;
Filter g_filters[kMaxFilters];
int g_filter_count = 0;
int g_default_prio = ANDROID_LOG_INFO;
std::atomic<int> g_filter_state{0};  // 0 unparsed, 1 parsing, 2 ready

int prio_from_letter(char c) {
  switch (c) {
    case 'v': case 'V': return ANDROID_LOG_VERBOSE;
    case 'd': case 'D': return ANDROID_LOG_DEBUG;
    case 'i': case 'I': return ANDROID_LOG_INFO;
    case 'w': case 'W': return ANDROID_LOG_WARN;
    case 'e': case 'E': return ANDROID_LOG_ERROR;
    case 'f': case 'F': return ANDROID_LOG_FATAL;
    case 's': case 'S': return ANDROID_LOG_SILENT;
    default: return -1;
  }
}

char letter_from_prio(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? kLetters[prio] : '?';
}

void parse_filters() {
  const char* env = getenv("ANDROID_LOG_TAGS");
  if (env == nullptr) return;
  const char* p = env;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',') ++p;
    size_t len = static_cast<size_t>(p - start);
    if (len < 3 || start[len - 2] != ':') continue;
    int prio = prio_from_letter(start[len - 1]);
    size_t tag_len = len - 2;
    if (prio < 0 || tag_len == 0 || tag_len >= kTagSize) continue;
    if (tag_len == 1 && start[0] == '*') {
      g_default_prio = prio;
    } else if (g_filter_count < kMaxFilters) {
      memcpy(g_filters[g_filter_count].tag, start, tag_len);
      g_filters[g_filter_count].tag[tag_len] = '\0';
      g_filters[g_filter_count].prio = prio;
      ++g_filter_count;
    }
  }
}

bool passes_filter(const char* tag, int prio) {
  int st = g_filter_state.load(std::memory_order_acquire);
  if (st != 2) {
    int expected = 0;
    if (g_filter_state.compare_exchange_strong(expected, 1)) {
      parse_filters();
      g_filter_state.store(2, std::memory_order_release);
    } else {
      while (g_filter_state.load(std::memory_order_acquire) != 2) {
      }
    }
  }
  int min = g_default_prio;
  for (int i = 0; i < g_filter_count; ++i) {
    if (strcmp(g_filters[i].tag, tag) == 0) {
      min = g_filters[i].prio;
      break;
    }
  }
  return prio >= min && min != ANDROID_LOG_SILENT;
}

// Index of the entry a state word belongs to, or -1 for an unused slot.
int64_t index_of(uint64_t state) {
  if (state & kBusy) return static_cast<int64_t>(state & ~kBusy);
  return state == 0 ? -1 : static_cast<int64_t>(state - 1);
}

// Takes the slot for entry `index`: waits (briefly) while the previous lap's
// writer or a reader holds it. Gives up when the slot has moved past this
// entry already, or when its holder does not let go (it may be the very
// thread a signal handler interrupted); the entry is then not recorded.
Slot* claim_slot(Slot* ring, uint64_t index) {
  Slot* slot = &ring[index % kSlots];
  const uint64_t free_state = index >= kSlots ? index - kSlots + 1 : 0;
  for (int i = 0; i < kClaimTries; ++i) {
    uint64_t cur = slot->seq.load(std::memory_order_acquire);
    if (cur == free_state || (!(cur & kBusy) && index_of(cur) < static_cast<int64_t>(index))) {
      if (slot->seq.compare_exchange_weak(cur, kBusy | index, std::memory_order_acq_rel)) return slot;
      continue;
    }
    if (index_of(cur) >= static_cast<int64_t>(index)) return nullptr;  // lapped
    sched_yield();
  }
  return nullptr;
}

void copy_bounded(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

void write_line(int prio, const char* tag, const char* text) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long secs = static_cast<long>(ts.tv_sec % 86400);
  char line[kTextSize + 128];
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == '\n') --len;
  int n = snprintf(line, sizeof(line), "%02ld:%02ld:%02ld.%03ld %5d %5d %c %s: %.*s\n", secs / 3600,
                   (secs / 60) % 60, secs % 60, ts.tv_nsec / 1000000, static_cast<int>(getpid()),
                   static_cast<int>(syscall(SYS_gettid)), letter_from_prio(prio), tag, static_cast<int>(len),
                   text);
  if (n <= 0) return;
  size_t out = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
  ssize_t ignored = write(STDERR_FILENO, line, out);
  (void)ignored;
}

}  // namespace

// The question __android_log_buf_print answers before it formats anything:
// would an entry of this priority and tag be shown or recorded? The host's
// default priority is its filter's (ANDROID_LOG_TAGS, else info), so
// `default_prio` is not used.
extern "C" __attribute__((visibility("default"))) int __android_log_is_loggable(int prio, const char* tag,
                                                                                int default_prio) {
  (void)default_prio;
  if (g_capture.load(std::memory_order_acquire) && g_slots.load(std::memory_order_acquire) != nullptr) return 1;
  return passes_filter(tag != nullptr ? tag : "", prio) ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int __android_log_buf_print(
    int bufID, int prio, const char* tag, const char* fmt, ...) {
  g_print_calls.fetch_add(1, std::memory_order_relaxed);
  if (tag == nullptr) tag = "";
  if (fmt == nullptr) return -EINVAL;
  const bool show = passes_filter(tag, prio);
  // Capture is switched on only after the ring is in place.
  Slot* ring = g_capture.load(std::memory_order_acquire) ? g_slots.load(std::memory_order_acquire) : nullptr;
  const bool record = ring != nullptr;
  if (!show && !record) return 0;

  char local[kTextSize];
  char* text = local;
  Slot* slot = nullptr;
  uint64_t index = 0;
  if (record) {
    index = g_next.fetch_add(1, std::memory_order_acq_rel);
    slot = claim_slot(ring, index);
    if (slot != nullptr) text = slot->text;
  }
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, kTextSize, fmt, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  // Shown before the slot is published: once published, a writer that laps
  // the ring may take the slot and overwrite the text.
  if (show) write_line(prio, tag, text);
  if (slot != nullptr) {
    slot->buf = bufID;
    slot->prio = prio;
    copy_bounded(slot->tag, kTagSize, tag);
    slot->seq.store(index + 1, std::memory_order_release);
  }
  return n;
}

namespace vekar_platform {

__attribute__((visibility("default"))) std::vector<LogEntry> log_entries() {
  std::vector<LogEntry> out;
  Slot* ring = g_slots.load(std::memory_order_acquire);
  if (ring == nullptr) return out;
  const uint64_t end = g_next.load(std::memory_order_acquire);
  uint64_t begin = g_cleared_at.load(std::memory_order_acquire);
  if (end > kSlots && begin < end - kSlots) begin = end - kSlots;
  for (uint64_t i = begin; i < end; ++i) {
    Slot& slot = ring[i % kSlots];
    uint64_t complete = i + 1;
    // Skips entries still being written, dropped or already overwritten.
    if (!slot.seq.compare_exchange_strong(complete, kBusy | i, std::memory_order_acq_rel)) continue;
    out.push_back({slot.buf, slot.prio, slot.tag, slot.text});
    slot.seq.store(i + 1, std::memory_order_release);
  }
  return out;
}

__attribute__((visibility("default"))) void log_clear() {
  g_cleared_at.store(g_next.load(std::memory_order_acquire), std::memory_order_release);
}

__attribute__((visibility("default"))) unsigned long log_print_calls() {
  return g_print_calls.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) void log_set_capture(bool on) {
  if (on && g_slots.load(std::memory_order_acquire) == nullptr) {
    Slot* ring = new Slot[kSlots];
    Slot* expected = nullptr;
    if (!g_slots.compare_exchange_strong(expected, ring, std::memory_order_acq_rel)) delete[] ring;
  }
  g_capture.store(on, std::memory_order_release);
}

}  // namespace vekar_platform
