// The kernel's DMA-BUF heap, where the kernel offers one: every heap the
// allocator knows is served from its system heap, and each buffer is named
// with its label (vekar_platform/dma_buf.h).
#pragma once

#include <stddef.h>

#include <string>

namespace vekar_platform::internal {

// A buffer of `len` bytes from the kernel heap, labelled for `heap`: its
// descriptor, -ENODEV when the kernel has no heap, or -errno.
int kernel_heap_alloc(const char* heap, size_t len);

// Names a kernel buffer with its label again (after a share). 0 or -errno.
int relabel_kernel_buffer(int fd, const std::string& heap, bool shared_with_sp);

}  // namespace vekar_platform::internal
