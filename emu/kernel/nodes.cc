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

}  // namespace

FdKind classify_fd(int fd, FdIdentity* seen) {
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

}  // namespace emu
