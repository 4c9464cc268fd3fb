// The record of DMA buffers and of the calls made to the two libraries.
#include <sys/stat.h>

#include "registry_internal.h"

namespace vekar_platform {
namespace internal {

// Keeps one process-wide record of buffers, calls, pending failures and live handle counts, and
// answers queries about it. The public functions that reach it hold its mutex during the access
// and return copies, so later changes do not affect a result already returned. take_failure()
// takes no lock and relies on its caller holding it.
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: used until the process ends
  return *r;
}

// Only the first rule found for `fn` is touched. With after = 2, two calls count it down to 0 and
// go ahead, and the third erases it and fails; a later rule for the same function starts counting
// only then.
bool take_failure(Registry& r, Fn fn) {
  for (auto it = r.failures.begin(); it != r.failures.end(); ++it) {
    if (it->fn != fn) continue;
    if (it->after > 0) {
      --it->after;
      return false;
    }
    r.failures.erase(it);
    return true;
  }
  return false;
}

}  // namespace internal

using internal::registry;

std::optional<DmaBuf> find_dma_buf(dev_t dev, ino_t ino) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.bufs.find({dev, ino});
  if (it == r.bufs.end()) return std::nullopt;
  return it->second;
}

// Takes no lock here: the overload it ends in locks the mutex, which is not recursive.
std::optional<DmaBuf> find_dma_buf(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return find_dma_buf(st.st_dev, st.st_ino);
}

bool shared_with(const DmaBuf& buf, int vm) {
  for (const auto& share : buf.shares) {
    if (share.vm == vm) return true;
  }
  return false;
}

void forget_dma_bufs() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.bufs.clear();
}

std::vector<Call> platform_calls() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.calls;
}

size_t platform_call_count(Fn fn) {
  size_t n = 0;
  for (const auto& c : platform_calls()) n += c.fn == fn ? 1 : 0;
  return n;
}

void clear_platform_calls() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.calls.clear();
}

size_t live_allocators() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.live_allocators;
}

size_t live_vm_handles() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.live_vm_handles;
}

void fail_platform_call(Fn fn, int after) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.failures.push_back({fn, after < 0 ? 0 : after});
}

void clear_platform_failures() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.failures.clear();
}

}  // namespace vekar_platform
