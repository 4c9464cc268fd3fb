#include "iar_db/update_buffer.h"

#include <utility>

#include <vekar_base/never_destroyed.h>

#include "vekar/vekar_iar_update.h"

void* g_update_shared_buf = nullptr;
int32_t g_update_buf_fd = -1;

namespace vekar {

dma_buffer& update_shared_buffer() {
  // Never destroyed: a kept buffer is not released while the process exits.
  static never_destroyed<dma_buffer> buffer;
  return buffer.get();
}

void keep_update_buffer(dma_buffer buffer) {
  dma_buffer& kept = update_shared_buffer();
  // The exported names never point at a released buffer.
  g_update_shared_buf = nullptr;
  g_update_buf_fd = -1;
  kept = std::move(buffer);
  g_update_shared_buf = kept.data();
  g_update_buf_fd = kept.fd();
}

}  // namespace vekar
