// Lock and unlock of DMA buffers to channels. The driver keeps the locks: a
// lock needs no registration, names the channel and the buffer behind the
// caller's descriptor, and keeps that buffer's memory reachable for the SP side
// until it is unlocked, the SP restarts or the locking process is gone.
#include "interface/testbed_interface.h"

#include <errno.h>
#include <string.h>

#include "kernel/control_cmds.h"
#include "kernel/dmabuf.h"
#include "kernel/kernel_state.h"
#include "kernel/uapi.h"

namespace emu {
namespace {

bool same_buffer(const DmaLock& l, const DmaRegion& r) { return l.region->dev == r.dev && l.region->ino == r.ino; }

}  // namespace

int cmd_lock_dma_buf(State& s, Lock&, Command& cmd) {
  const auto& rec = cmd.as<uapi::dma_buf_lock>();
  const std::string name = name_of(rec.ch_name);
  if (name.empty()) return -EINVAL;
  std::shared_ptr<DmaRegion> region;
  if (int rc = resolve_sp_dma_buf(cmd, rec.fd, &region); rc != 0) return rc;
  for (const auto& l : s.kernel->dma_locks) {
    if (!same_buffer(l, *region)) continue;
    return l.ch_name == name ? 0 : -EBUSY;  // one channel per buffer
  }
  s.kernel->dma_locks.push_back({name, rec.fd, std::move(region), cmd.caller->process});
  return 0;
}

int cmd_unlock_dma_buf(State& s, Lock&, Command& cmd) {
  const auto& rec = cmd.as<uapi::dma_buf_lock>();
  const std::string name = name_of(rec.ch_name);
  uint64_t dev, ino;
  if (buffer_identity(cmd, rec.fd, &dev, &ino) != 0) return -EBADF;
  for (auto it = s.kernel->dma_locks.begin(); it != s.kernel->dma_locks.end(); ++it) {
    if (it->ch_name != name || it->region->dev != dev || it->region->ino != ino) continue;
    s.kernel->dma_locks.erase(it);
    return 0;
  }
  return -EINVAL;  // not locked to this channel
}

std::shared_ptr<DmaRegion> find_locked_buffer(State& s, const std::string& ch_name, int32_t fd) {
  for (const auto& l : s.kernel->dma_locks) {
    if (l.ch_name == ch_name && l.fd == fd) return l.region;
  }
  return nullptr;
}

}  // namespace emu
