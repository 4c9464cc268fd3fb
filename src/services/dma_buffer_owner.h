// Owner of one mapped DMA buffer that the library allocates for itself (the
// app buffer of a load, the IAR shared buffer). The buffer comes from
// vekar_ion_alloc_ex on the mapped heap and goes back through
// vekar_ion_free_ex with the size it was asked for, once: unmapped and its
// descriptor closed, with that routine's messages. CPU access begun through
// the owner and still open when the buffer goes is ended first, so that the
// cache-synchronisation starts and ends stay paired.
//
// An empty owner (allocation failed, moved from or released) has data() ==
// nullptr, fd() == -1 and size() == 0.
#pragma once

#include <stdint.h>

#include <utility>

#include "vekar/vekar_dma.h"

namespace vekar {

class dma_buffer {
 public:
  dma_buffer() = default;

  // Allocates a mapped buffer of size bytes. Empty when the allocation
  // failed (the allocator has logged why); the caller logs its own failure.
  static dma_buffer allocate(uint32_t size) {
    dma_buffer b;
    int32_t fd = -1;
    void* addr = vekar_ion_alloc_ex(size, &fd, 0);
    if (addr == nullptr) return b;
    b.data_ = static_cast<uint8_t*>(addr);
    b.fd_ = fd;
    b.size_ = size;
    return b;
  }

  dma_buffer(const dma_buffer&) = delete;
  dma_buffer& operator=(const dma_buffer&) = delete;
  dma_buffer(dma_buffer&& other) noexcept { take(other); }
  dma_buffer& operator=(dma_buffer&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~dma_buffer() { reset(); }

  bool ok() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  int32_t fd() const { return fd_; }
  uint32_t size() const { return size_; }

  // The buffer viewed as a record of type T at its start (the caller asked
  // for at least sizeof(T) bytes).
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data_);
  }

  // Begins CPU access (vekar_sync_start): its result. On success the access
  // is open until end_cpu_access() or the release.
  int begin_cpu_access() {
    const int ret = vekar_sync_start(fd_);
    if (ret == 0) cpu_access_ = true;
    return ret;
  }

  // Ends CPU access begun through the owner (vekar_sync_end): its result, or
  // 0 when none is open.
  int end_cpu_access() {
    if (!cpu_access_) return 0;
    cpu_access_ = false;
    return vekar_sync_end(fd_);
  }

  bool cpu_access_open() const { return cpu_access_; }

  // Releases the buffer now (nothing when empty).
  void reset() {
    if (data_ == nullptr) return;
    end_cpu_access();
    vekar_ion_free_ex(data_, static_cast<int32_t>(size_), fd_, 0);
    data_ = nullptr;
    fd_ = -1;
    size_ = 0;
  }

 private:
  void take(dma_buffer& other) {
    data_ = std::exchange(other.data_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    cpu_access_ = std::exchange(other.cpu_access_, false);
  }

  uint8_t* data_ = nullptr;
  int32_t fd_ = -1;
  uint32_t size_ = 0;
  bool cpu_access_ = false;
};

}  // namespace vekar
