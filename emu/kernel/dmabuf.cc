// DMA buffers: DMA_BUF_IOCTL_SYNC on their descriptors, and the driver's access
// to a buffer's memory on behalf of the SP.
#include "kernel/dmabuf.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/kernel_state.h"
#include "vekar_platform/dma_buf.h"

namespace emu {

// Turns the descriptors that commands name into buffers the driver can use, and counts the sync
// calls made on each buffer. Lookups for a command go through local_fd, which picks the caller's
// own descriptor or the copy passed with a forwarded command. From there resolve_sp_dma_buf checks
// the verdict and maps the memory, while buffer_identity only finds the device and inode. A
// mapping lives as long as its DmaRegion, which unmaps it here.
DmaRegion::~DmaRegion() {
  if (data != nullptr) munmap(data, size);
}

int dma_buf_verdict(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -EBADF;
  return dma_buf_verdict_of({fd, true, S_ISREG(st.st_mode), st.st_dev, st.st_ino});
}

// The order decides the error: a closed descriptor gives EBADF, an open one that is no known DMA
// buffer EINVAL, and a buffer not shared with the SP EACCES.
int dma_buf_verdict_of(const FdIdentity& fd) {
  if (fd.fd < 0 || !fd.open) return -EBADF;
  auto buf = vekar_platform::find_dma_buf(fd.dev, fd.ino);
  if (!buf) return -EINVAL;
  if (!vekar_platform::shared_with(*buf, vekar_platform::kVmIdSp)) return -EACCES;
  return 0;
}

namespace {

// This process's descriptor for the caller's `fd`: the caller's own, or the
// copy passed with a forwarded command (-1: none, the caller had it closed).
int local_fd(const Command& cmd, int32_t fd, int* verdict) {
  if (cmd.caller == nullptr || cmd.caller->passed == nullptr) {
    *verdict = dma_buf_verdict(fd);
    // Returned even when the verdict is an error, so a caller that needs SP access must check the
    // verdict too.
    return fd;
  }
  for (const PassedDescriptor& p : *cmd.caller->passed) {
    // Matches by the caller's number: if its 7 arrived here as 12, asking for 7 returns 12.
    if (p.caller_fd != fd) continue;
    *verdict = p.fd < 0 ? -EBADF : p.verdict;
    return p.fd;
  }
  *verdict = -EBADF;
  return -1;
}

}  // namespace

int resolve_sp_dma_buf(const Command& cmd, int32_t fd, std::shared_ptr<DmaRegion>* out) {
  int verdict;
  const int mine = local_fd(cmd, fd, &verdict);
  if (verdict != 0) return verdict;
  struct stat st;
  if (fstat(mine, &st) != 0) return -EBADF;
  // A memory file, or a buffer of the kernel's DMA-BUF heap (whose size its
  // end tells), whatever a forwarding caller claimed.
  off_t size = st.st_size;
  if (!S_ISREG(st.st_mode)) {
    if (!vekar_platform::is_kernel_dma_buf(mine)) return -EINVAL;
    size = lseek(mine, 0, SEEK_END);
    if (size < 0) return -errno;
  }
  auto region = std::make_shared<DmaRegion>();
  region->dev = st.st_dev;
  region->ino = st.st_ino;
  if (size > 0) {
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, mine, 0);
    if (p == MAP_FAILED) return -errno;
    region->data = static_cast<uint8_t*>(p);
    region->size = static_cast<size_t>(size);
  }
  *out = std::move(region);
  return 0;
}

int buffer_identity(const Command& cmd, int32_t fd, uint64_t* dev, uint64_t* ino) {
  int verdict;
  const int mine = local_fd(cmd, fd, &verdict);
  struct stat st;
  // The verdict is ignored on purpose of identity alone: a buffer not shared with the SP still has
  // one.
  if (mine < 0 || fstat(mine, &st) != 0) return -EBADF;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return 0;
}

namespace {

int cmd_dma_buf_sync(State& s, Lock&, Command& cmd) REQUIRES(s.mu) {
  uint64_t dev, ino;
  if (buffer_identity(cmd, cmd.fd, &dev, &ino) != 0) return -EBADF;
  const uint64_t flags = cmd.as<dma_buf_sync>().flags;
  const uint64_t valid = kDmaBufSyncRead | kDmaBufSyncWrite | kDmaBufSyncEnd;
  if ((flags & ~valid) != 0 || (flags & (kDmaBufSyncRead | kDmaBufSyncWrite)) == 0) {
    return -EINVAL;  // as the kernel refuses them
  }
  DmaSync& sync = s.kernel->dma_sync[{dev, ino}];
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
  return 0;
}

// The sync record holds no descriptor, so the one it was issued on must be passed along.
constexpr CommandSpec kCommands[] = {{kDmaBufIoctlSync, Layout::Record, cmd_dma_buf_sync, Names::OwnDescriptor}};
}  // namespace

std::span<const CommandSpec> dma_buf_commands() { return kCommands; }

}  // namespace emu
