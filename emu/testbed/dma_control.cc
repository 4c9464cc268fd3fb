// The DMA-buffer section of the control API: sync counts and locks.
#include <sys/stat.h>

#include "kernel/kernel_state.h"

#include "emu/control.h"
#include "kernel/lock_cmds.h"
#include "sp/boot.h"

namespace emu {

DmaSyncCounts dma_sync_counts(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  State& s = state();
  StateGuard lock(s.mu);
  auto it = s.kernel->dma_sync.find({st.st_dev, st.st_ino});
  if (it == s.kernel->dma_sync.end()) return {};
  return {it->second.starts, it->second.ends, it->second.unmatched_ends, it->second.open};
}

bool dma_sync_balanced() {
  State& s = state();
  StateGuard lock(s.mu);
  for (const auto& [id, sync] : s.kernel->dma_sync) {
    if (sync.open != 0 || sync.unmatched_ends != 0) return false;
  }
  return true;
}

DmaSyncCounts dma_sync_totals() {
  State& s = state();
  StateGuard lock(s.mu);
  DmaSyncCounts total;
  for (const auto& [id, sync] : s.kernel->dma_sync) {
    total.starts += sync.starts;
    total.ends += sync.ends;
    total.unmatched_ends += sync.unmatched_ends;
    total.open += sync.open;
  }
  return total;
}

std::vector<DmaLockInfo> dma_locks() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  std::vector<DmaLockInfo> out;
  for (const auto& l : s.kernel->dma_locks) out.push_back({l.ch_name, l.fd, l.region->size});
  return out;
}

std::optional<std::vector<uint8_t>> read_locked_buffer(const std::string& ch_name, int fd, uint64_t offset,
                                                       uint64_t length) {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  auto region = find_locked_buffer(s, ch_name, fd);
  if (!region || offset > region->size || length > region->size - offset) return std::nullopt;
  return std::vector<uint8_t>(region->data + offset, region->data + offset + length);
}

}  // namespace emu
