#include "kernel/nodes.h"

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "vekar_platform/dma_buf.h"

namespace emu {
namespace {

// A node's identity; ino 0 (no file has it): not known. Stored with release
// and loaded with acquire, so that the version count's accesses around them
// keep their order (a sequence lock without fences).
struct Identity {
  std::atomic<uint64_t> dev{0};
  std::atomic<uint64_t> ino{0};
  bool is(const struct stat& st) const {
    const uint64_t known = ino.load(std::memory_order_acquire);
    return known != 0 && known == st.st_ino && dev.load(std::memory_order_acquire) == st.st_dev;
  }
};

// The nodes' identities: read without a lock by every classification, written
// (mu held) when the nodes are looked up again. A reader that overlaps a
// writer (the version odd, or changed under it) takes the lock instead.
std::mutex g_mu;
std::atomic<uint32_t> g_version{0};
Identity g_control, g_utils;

void identify(const char* path, Identity& id) {
  struct stat st;
  const bool node = stat(path, &st) == 0 && S_ISCHR(st.st_mode);
  id.dev.store(node ? st.st_dev : 0, std::memory_order_release);
  id.ino.store(node ? st.st_ino : 0, std::memory_order_release);
}

// Looks the nodes up again; mu held.
void identify_nodes() {
  const uint32_t v = g_version.load(std::memory_order_relaxed);
  g_version.store(v + 1, std::memory_order_relaxed);  // not after the stores: theirs are release
  identify("/dev/vekar", g_control);
  identify("/dev/tevo_utils", g_utils);
  g_version.store(v + 2, std::memory_order_release);
}

FdKind match(const struct stat& st) {
  if (g_control.is(st)) return FdKind::Control;
  if (g_utils.is(st)) return FdKind::Utils;
  return FdKind::Other;
}

// The node the descriptor is, as the identities known now say; Other also
// when they were being written meanwhile.
FdKind match_unlocked(const struct stat& st) {
  const uint32_t v = g_version.load(std::memory_order_acquire);
  if (v % 2 != 0) return FdKind::Other;
  const FdKind kind = match(st);  // acquire loads: the check below is not before them
  return g_version.load(std::memory_order_relaxed) == v ? kind : FdKind::Other;
}

// Classifies a descriptor by what its fstat says.
FdKind classify_by_fstat(int fd, FdIdentity* seen) {
  struct stat st;
  if (fstat(fd, &st) != 0) return FdKind::Other;
  if (seen != nullptr) *seen = {fd, true, S_ISREG(st.st_mode), st.st_dev, st.st_ino};
  if (S_ISREG(st.st_mode)) {
    return vekar_platform::find_dma_buf(st.st_dev, st.st_ino) ? FdKind::DmaBuf : FdKind::Other;
  }
  if (!S_ISCHR(st.st_mode)) return FdKind::Other;
  if (const FdKind kind = match_unlocked(st); kind != FdKind::Other) return kind;
  std::lock_guard<std::mutex> lock(g_mu);
  if (const FdKind kind = match(st); kind != FdKind::Other) return kind;
  identify_nodes();  // the nodes may have been made again since: look once more
  return match(st);
}

// The kept node descriptors, by number: a count of the times the number was
// forgotten (bits 2 and up) and its kind (bits 0-1: 0, or Control or Utils).
// A classification keeps its result only if the number was not forgotten
// between its fstat and its keeping (a compare-and-swap on the entry it read
// before the fstat), so a close that races with it leaves nothing stale.
constexpr unsigned kKeptFds = 1024;
std::atomic<bool> g_remembering{false};
std::atomic<uint32_t> g_kept[kKeptFds];

constexpr uint32_t kind_bits(FdKind kind) { return kind == FdKind::Control ? 1 : kind == FdKind::Utils ? 2 : 0; }

}  // namespace

void remember_node_fds() { g_remembering.store(true); }

void forget_fds(unsigned first, unsigned last) {
  if (!g_remembering.load(std::memory_order_relaxed) || first >= kKeptFds) return;
  if (last >= kKeptFds) last = kKeptFds - 1;
  for (unsigned fd = first; fd <= last; ++fd) {
    uint32_t e = g_kept[fd].load(std::memory_order_relaxed);
    // The kind bits set and one added: the kind cleared, the count bumped.
    while (!g_kept[fd].compare_exchange_weak(e, (e | 3u) + 1u, std::memory_order_acq_rel)) {
    }
  }
}

FdKind classify_fd(int fd, FdIdentity* seen) {
  if (!g_remembering.load(std::memory_order_relaxed) || fd < 0 || static_cast<unsigned>(fd) >= kKeptFds) {
    return classify_by_fstat(fd, seen);
  }
  uint32_t e = g_kept[fd].load(std::memory_order_acquire);
  if ((e & 3u) != 0) {
    if (seen != nullptr) *seen = {fd, true, false, 0, 0};
    return (e & 3u) == 1 ? FdKind::Control : FdKind::Utils;
  }
  const FdKind kind = classify_by_fstat(fd, seen);
  if (const uint32_t bits = kind_bits(kind); bits != 0) {
    g_kept[fd].compare_exchange_strong(e, e | bits, std::memory_order_acq_rel);
  }
  return kind;
}

}  // namespace emu
