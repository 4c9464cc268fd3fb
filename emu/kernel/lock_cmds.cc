// Lock and unlock of DMA buffers to channels. The driver keeps the locks: a
// lock needs no registration, names the channel and the buffer behind the
// caller's descriptor, and keeps that buffer's memory reachable for the SP side
// until it is unlocked or the SP restarts.
#include "kernel/lock_cmds.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "kernel/dmabuf.h"
#include "kernel/uapi.h"

namespace emu {
namespace {

bool same_buffer(const DmaLock& l, const DmaRegion& r) { return l.region->dev == r.dev && l.region->ino == r.ino; }

std::string take(void* arg, CommandRecord& rec, int32_t* fd) {
  auto* cmd = static_cast<uapi::dma_buf_lock*>(arg);
  rec.ch_name = name_of(cmd->ch_name);
  rec.payload.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + sizeof(*cmd));
  *fd = cmd->fd;
  return rec.ch_name;
}

}  // namespace

int cmd_lock_dma_buf(State& s, Lock&, void* arg, CommandRecord& rec) {
  int32_t fd;
  std::string name = take(arg, rec, &fd);
  if (name.empty()) return -EINVAL;
  std::shared_ptr<DmaRegion> region;
  if (int rc = resolve_sp_dma_buf(fd, &region); rc != 0) return rc;
  for (const auto& l : s.dma_locks) {
    if (!same_buffer(l, *region)) continue;
    return l.ch_name == name ? 0 : -EBUSY;  // one channel per buffer
  }
  s.dma_locks.push_back({name, fd, std::move(region)});
  notify_all_waiters();
  return 0;
}

int cmd_unlock_dma_buf(State& s, Lock&, void* arg, CommandRecord& rec) {
  int32_t fd;
  std::string name = take(arg, rec, &fd);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -EBADF;
  for (auto it = s.dma_locks.begin(); it != s.dma_locks.end(); ++it) {
    if (it->ch_name != name || it->region->dev != st.st_dev || it->region->ino != st.st_ino) continue;
    s.dma_locks.erase(it);
    notify_all_waiters();
    return 0;
  }
  return -EINVAL;  // not locked to this channel
}

std::shared_ptr<DmaRegion> find_locked_buffer(State& s, const std::string& ch_name, int32_t fd) {
  for (const auto& l : s.dma_locks) {
    if (l.ch_name == ch_name && l.fd == fd) return l.region;
  }
  return nullptr;
}

// ---- Control API ----

std::vector<DmaLockInfo> dma_locks() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  settle(s);
  std::vector<DmaLockInfo> out;
  for (const auto& l : s.dma_locks) out.push_back({l.ch_name, l.fd, l.region->size});
  return out;
}

std::optional<std::vector<uint8_t>> read_locked_buffer(const std::string& ch_name, int fd, uint64_t offset,
                                                       uint64_t length) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  settle(s);
  auto region = find_locked_buffer(s, ch_name, fd);
  if (!region || offset > region->size || length > region->size - offset) return std::nullopt;
  return std::vector<uint8_t>(region->data + offset, region->data + offset + length);
}

}  // namespace emu
