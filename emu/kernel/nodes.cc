#include "kernel/nodes.h"

#include <sys/stat.h>

#include <mutex>

#include "vekar_platform/dma_buf.h"

namespace emu {
namespace {

struct Identity {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::mutex g_mu;
Identity g_control, g_utils;

Identity identify(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  return {true, st.st_dev, st.st_ino};
}

bool same(const Identity& id, const struct stat& st) {
  return id.valid && id.dev == st.st_dev && id.ino == st.st_ino;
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
  std::lock_guard<std::mutex> lock(g_mu);
  for (int pass = 0; pass < 2; ++pass) {
    if (same(g_control, st)) return FdKind::Control;
    if (same(g_utils, st)) return FdKind::Utils;
    if (pass == 0) {  // nodes may have been made again since: look once more
      g_control = identify("/dev/vekar");
      g_utils = identify("/dev/tevo_utils");
    }
  }
  return FdKind::Other;
}

}  // namespace emu
