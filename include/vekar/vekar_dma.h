/* Shared DMA buffers: allocation from the platform's DMA-BUF heaps, sharing
 * with the SP's virtual machine, mapping, CPU-cache synchronisation and
 * release; the DMA-buffer table that modified messages carry. */
#ifndef VEKAR_DMA_H
#define VEKAR_DMA_H

#include "vekar/vekar_transport.h"
#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/* One reference to a DMA buffer: its descriptor (-1 for an empty entry) and the
 * byte offset, within the message that carries the table, of the field that
 * refers to the buffer (0 for an empty entry). */
typedef struct vekar_dma_info {
  int32_t fd;
  uint32_t offset;
} vekar_dma_info;

/* The table a modified message carries: always four entries, the unused ones
 * filled with fd -1 and offset 0. */
typedef struct vekar_dma_info_table {
  vekar_dma_info info[4];
} vekar_dma_info_table;

/* The older form of the same table. */
typedef struct vekar_ion_info {
  int32_t fd;
  uint32_t offset;
} vekar_ion_info;

typedef struct vekar_ion_info_table {
  vekar_ion_info info[4];
} vekar_ion_info_table;

/* The DMA-BUF heap allocator handle: null until the first allocation creates
 * it, then kept for the life of the process. */
struct BufferAllocator;
VEKAR_EXPORT extern struct BufferAllocator* g_buffer_allocator;

/* Allocates a buffer of `size` bytes rounded up to whole 4096-byte pages.
 * `subsys` 0: shared with the SP's and the application processor's VMs and
 * mapped; returns the read-write mapping (null on failure). `subsys` 1 and 2
 * (secure heaps): always returns null; success is a descriptor of 0 or more
 * written through `fd`. On failure *fd is -1 (untouched for a refused
 * `subsys`). Sizes above 0x7FFFF000 are refused: the release takes a signed
 * 32-bit size, which could not hand back a larger buffer. */
VEKAR_EXPORT void* vekar_ion_alloc_ex(uint32_t size, int32_t* fd, uint32_t subsys);
VEKAR_EXPORT void* vekar_ion_alloc(uint32_t size, int32_t* fd);

/* Releases a buffer: unmaps `size` bytes at `addr` (unless `skip_unmap`) and
 * closes `fd`. */
VEKAR_EXPORT void vekar_ion_free_ex(void* addr, int32_t size, int32_t fd, uint32_t skip_unmap);
VEKAR_EXPORT void vekar_ion_free(void* addr, int32_t size, int32_t fd);

/* Bracket CPU access to a buffer. 0, or -EFAULT. */
VEKAR_EXPORT int vekar_sync_start(int32_t fd);
VEKAR_EXPORT int vekar_sync_end(int32_t fd);

/* Copies the four entries of the older table form into a DMA-buffer table. */
VEKAR_EXPORT void ion_to_dma_info_table(const vekar_ion_info_table* ion_table,
                                        vekar_dma_info_table* dma_table);

/* Modified messages: a request or response with a DMA-buffer table, which
 * reaches the driver unchanged (callers fill all four entries). A client's
 * modified command returns the size of the plain response it receives, or a
 * negated errno value. A server's modified response returns the driver's
 * result (0 or more) rather than the response size. */
VEKAR_EXPORT int vekar_client_send_modified_command(vekar_client* client, const void* req, uint32_t req_size,
                                                    void* resp, uint32_t resp_size,
                                                    const vekar_dma_info_table* info_table, uint32_t timeout_ms);
VEKAR_EXPORT int vekar_server_send_modified_response(vekar_service* service, const void* resp, uint32_t resp_size,
                                                     const vekar_dma_info_table* info_table);

/* Locks a DMA buffer to the channel of this name, or unlocks it; no
 * registration is needed. The driver's result or a negated errno value. */
VEKAR_EXPORT int vekar_lock_ion_buffer(const char* ch_name, int32_t fd);
VEKAR_EXPORT int vekar_unlock_ion_buffer(const char* ch_name, int32_t fd);

VEKAR_EXTERN_C_END

#endif
