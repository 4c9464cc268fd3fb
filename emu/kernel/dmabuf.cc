// DMA buffers: DMA_BUF_IOCTL_SYNC on their descriptors, and the driver's access
// to a buffer's memory on behalf of the SP.
#include "kernel/dmabuf.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "kernel/devices.h"
#include "vekar_platform/dma_buf.h"

namespace emu {

DmaRegion::~DmaRegion() {
  if (data != nullptr) munmap(data, size);
}

int resolve_sp_dma_buf(int fd, std::shared_ptr<DmaRegion>* out) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -EBADF;
  auto buf = vekar_platform::find_dma_buf(st.st_dev, st.st_ino);
  if (!buf) return -EINVAL;
  if (!vekar_platform::shared_with(*buf, vekar_platform::kVmIdSp)) return -EACCES;
  auto region = std::make_shared<DmaRegion>();
  region->dev = st.st_dev;
  region->ino = st.st_ino;
  if (st.st_size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return -errno;
    region->data = static_cast<uint8_t*>(p);
    region->size = static_cast<size_t>(st.st_size);
  }
  *out = std::move(region);
  return 0;
}

int dma_buf_ioctl(int fd, uint32_t code, void* arg) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  settle(s);
  CommandRecord rec;
  rec.device = 2;
  rec.code = code;
  rec.has_record = arg != nullptr;
  int rc = 0;
  struct stat st;
  if (code != kDmaBufIoctlSync) {
    rc = -ENOTTY;
  } else if (arg == nullptr) {
    rc = -EFAULT;
  } else if (int err = take_failure(s, code); err != 0) {
    rc = -err;
  } else if (fstat(fd, &st) != 0) {
    rc = -EBADF;
  } else {
    const uint64_t flags = static_cast<dma_buf_sync*>(arg)->flags;
    rec.payload.resize(sizeof(flags));
    memcpy(rec.payload.data(), &flags, sizeof(flags));
    const uint64_t valid = kDmaBufSyncRead | kDmaBufSyncWrite | kDmaBufSyncEnd;
    if ((flags & ~valid) != 0 || (flags & (kDmaBufSyncRead | kDmaBufSyncWrite)) == 0) {
      rc = -EINVAL;  // as the kernel refuses them
    } else {
      DmaSync& sync = s.dma_sync[{st.st_dev, st.st_ino}];
      if ((flags & kDmaBufSyncEnd) == 0) {
        ++sync.starts;
        ++sync.open;
      } else {
        ++sync.ends;
        if (sync.open > 0) {
          --sync.open;
        } else {
          ++sync.unmatched_ends;
        }
      }
    }
  }
  rec.result = rc;
  log_command(s, std::move(rec));
  return rc;
}

}  // namespace emu

// ---- Control API ----
namespace emu {

DmaSyncCounts dma_sync_counts(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.dma_sync.find({st.st_dev, st.st_ino});
  if (it == s.dma_sync.end()) return {};
  return {it->second.starts, it->second.ends, it->second.unmatched_ends, it->second.open};
}

bool dma_sync_balanced() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const auto& [id, sync] : s.dma_sync) {
    if (sync.open != 0 || sync.unmatched_ends != 0) return false;
  }
  return true;
}

}  // namespace emu
