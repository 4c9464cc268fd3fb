// Owning zero-filled heap block. The block is allocated with calloc and
// released with free, so it may be handed to C code that frees with free().
// An empty block (allocation failed, moved from or released) has get() ==
// nullptr and size() == 0; a block of 0 bytes is not empty (get() is a valid
// pointer that must not be read).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <utility>

namespace vekar {

class heap_block {
 public:
  heap_block() = default;

  // Allocates n zero-filled bytes; ok() is false only when the allocation
  // failed.
  static heap_block zeroed(size_t n) {
    heap_block b;
    b.data_ = static_cast<uint8_t*>(calloc(1, n != 0 ? n : 1));
    if (b.data_ != nullptr) b.size_ = n;
    return b;
  }

  heap_block(const heap_block&) = delete;
  heap_block& operator=(const heap_block&) = delete;
  heap_block(heap_block&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  heap_block& operator=(heap_block&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~heap_block() { reset(); }

  bool ok() const { return data_ != nullptr; }
  uint8_t* get() const { return data_; }
  size_t size() const { return size_; }

  // The block viewed as a record of type T at its start (the caller made the
  // block at least sizeof(T) long).
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(data_);
  }

  // Gives up ownership; the caller frees the result with free().
  uint8_t* release() {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

  void reset() {
    free(data_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vekar
