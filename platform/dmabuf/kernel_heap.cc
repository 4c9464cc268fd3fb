/*
 * Allocates labelled buffers from the kernel's DMA-BUF heap and reads such labels back from a
 * descriptor. A label travels with the buffer itself: as the DMA-BUF name for a kernel buffer, or
 * as the file name for a memory file. Reading takes two steps: dma_buf_label_of() fetches the
 * text, then parse_dma_buf_label() splits it into heap and sharing state. The prefixes and suffix
 * used for writing and parsing must therefore stay in step.
 */
#include "kernel_heap.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vekar_base/unique_fd.h>

#include "vekar_platform/dma_buf.h"

namespace vekar_platform {
namespace {

constexpr const char* kKernelPrefix = "vekar:";
constexpr const char* kMemfdPrefix = "dmabuf:";
constexpr const char* kSharedSuffix = "+sp";

bool known_heap(const std::string& heap) {
  return heap == kHeapSpHlos || heap == kHeapSecureSpTz || heap == kHeapSecureSpModem;
}

std::string read_small_file(const char* path) {
  vekar::unique_fd f(open(path, O_RDONLY | O_CLOEXEC));
  if (!f.ok()) return {};
  char buf[1024];
  ssize_t n = read(f.get(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The value of "KEY:\t..." in a descriptor's fdinfo, or empty.
std::string fdinfo_field(int fd, const char* key, bool* present) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
  const std::string info = read_small_file(path);
  const std::string tag = std::string("\n") + key + ":";
  // The newline put before both the text and the key ties the match to a line start, so "name"
  // does not match inside "exp_name", and a key on the first line is still found.
  size_t at = ("\n" + info).find(tag);
  *present = at != std::string::npos;
  if (!*present) return {};
  // With "pos:\t0\nname:\tfoo" and key "name", the match is at 7 and the tag has 6 characters,
  // giving 12: the tab after the colon in info.
  at += tag.size() - 1;  // in info (the "\n" added counts one)
  size_t end = info.find('\n', at);
  std::string value = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const size_t first = value.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : value.substr(first);
}

}  // namespace

bool is_kernel_dma_buf(int fd) {
  bool present = false;
  // The kernel prints exp_name in fdinfo for DMA-BUF descriptors, so the field's presence is the
  // test and its value is ignored.
  fdinfo_field(fd, "exp_name", &present);
  return present;
}

std::string dma_buf_label_of(int fd) {
  if (fd < 0) return {};
  if (is_kernel_dma_buf(fd)) {
    bool present = false;
    return fdinfo_field(fd, "name", &present);
  }
  char path[64], target[256];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(path, target, sizeof(target) - 1);
  if (n <= 0) return {};
  std::string link(target, static_cast<size_t>(n));
  const std::string memfd = "/memfd:";
  if (link.compare(0, memfd.size(), memfd) != 0) return {};
  link.erase(0, memfd.size());
  const std::string deleted = " (deleted)";
  // The kernel appends this suffix to a memory file's link: "/memfd:dmabuf:x (deleted)" ends up as
  // "dmabuf:x".
  if (link.size() > deleted.size() && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0) {
    link.erase(link.size() - deleted.size());
  }
  return link;
}

bool parse_dma_buf_label(const std::string& label, DmaBufLabel* out) {
  auto starts = [&label](const char* p) { return label.compare(0, strlen(p), p) == 0; };
  if (starts(kMemfdPrefix)) {
    out->heap = label.substr(strlen(kMemfdPrefix));
    // A memory file's label has no sharing suffix, so the state follows from the heap alone.
    out->shared_with_sp = out->heap == kHeapSpHlos;
    return known_heap(out->heap);
  }
  if (!starts(kKernelPrefix)) return false;
  std::string rest = label.substr(strlen(kKernelPrefix));
  const size_t suffix = strlen(kSharedSuffix);
  // For "vekar:x+sp" the rest is "x+sp": 4 characters against a suffix of 3, so the heap is "x"
  // and shared is true. A bare "+sp" is not split.
  out->shared_with_sp = rest.size() > suffix && rest.compare(rest.size() - suffix, suffix, kSharedSuffix) == 0;
  if (out->shared_with_sp) rest.erase(rest.size() - suffix);
  out->heap = rest;
  return known_heap(out->heap);
}

namespace internal {

int relabel_kernel_buffer(int fd, const std::string& heap, bool shared_with_sp) {
  std::string name = kKernelPrefix + heap + (shared_with_sp ? kSharedSuffix : "");
  if (::ioctl(fd, DMA_BUF_SET_NAME_B, name.c_str()) != 0) return -errno;
  return 0;
}

int kernel_heap_alloc(const char* heap, size_t len) {
  vekar::unique_fd dev(open(kKernelHeapPath, O_RDONLY | O_CLOEXEC));
  if (!dev.ok()) return -ENODEV;  // none, or not ours to use: memory files then
  // Zeroed because the kernel refuses a request whose fd field is not 0 on entry.
  struct dma_heap_allocation_data data = {};
  data.len = len;
  data.fd_flags = O_RDWR | O_CLOEXEC;
  if (::ioctl(dev.get(), DMA_HEAP_IOCTL_ALLOC, &data) != 0) return -errno;
  vekar::unique_fd buf(static_cast<int>(data.fd));
  // If naming fails, the owner closes the new buffer on return, so the caller never gets one
  // without a label.
  if (int rc = relabel_kernel_buffer(buf.get(), heap, false); rc != 0) return rc;
  return buf.release();
}

}  // namespace internal
}  // namespace vekar_platform
