// The DMA-buffer section of the control API: sync counts and locks.
#include <sys/stat.h>

#include "emu/control.h"
#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"

namespace emu {

DmaSyncCounts dma_sync_counts(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  State& s = state();
  StateGuard lock(s.mu);
  return dma_sync_counts_of(s, st.st_dev, st.st_ino);
}

bool dma_sync_balanced() {
  State& s = state();
  StateGuard lock(s.mu);
  return dma_syncs_balanced(s);
}

DmaSyncCounts dma_sync_totals() {
  State& s = state();
  StateGuard lock(s.mu);
  return dma_sync_sum(s);
}

std::vector<DmaLockInfo> dma_locks() {
  State& s = state();
  StateGuard lock(s.mu);
  settle(s);
  return dma_lock_list(s);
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
