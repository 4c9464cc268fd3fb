/* Host build of the DMA-BUF heap allocator library (libdmabufheap).
 *
 * A buffer is an anonymous memory file (memfd) of the requested length; its
 * descriptor stands for the DMA-BUF descriptor a device would return. Only the
 * SP heaps of this platform are known; any other heap name is refused. */
#ifndef VEKAR_PLATFORM_DMABUFHEAP_H
#define VEKAR_PLATFORM_DMABUFHEAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BufferAllocator BufferAllocator;

/* A new allocator handle, or null. */
BufferAllocator* CreateDmabufHeapBufferAllocator(void);
void FreeDmabufHeapBufferAllocator(BufferAllocator* buffer_allocator);

/* Maps a DMA-BUF heap name to the ION heap used on kernels without DMA-BUF
 * heaps. Returns 0, or a negated errno value (unknown heap name, null handle). */
int MapDmabufHeapNameToIonHeap(BufferAllocator* buffer_allocator, const char* heap_name,
                               const char* ion_heap_name, unsigned int ion_heap_flags,
                               unsigned int legacy_ion_heap_mask, unsigned int legacy_ion_heap_flags);

/* Allocates `len` bytes from the heap. Returns a new descriptor (0 or more),
 * or a negated errno value. */
int DmabufHeapAlloc(BufferAllocator* buffer_allocator, const char* heap_name, size_t len,
                    unsigned int heap_flags, size_t legacy_align);

#ifdef __cplusplus
}
#endif

#endif
