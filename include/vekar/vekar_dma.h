/**
 * @file vekar_dma.h
 * @brief Shared DMA buffers: allocation from the platform's DMA-BUF heaps,
 * sharing with the SP's virtual machine, mapping, CPU-cache synchronisation
 * and release; modified messages, which carry references to DMA buffers, and
 * the locks of buffers to channels.
 *
 * @par Ownership
 * A buffer (its descriptor and, for heap 0, its mapping) is owned by the
 * caller from vekar_ion_alloc_ex() to vekar_ion_free_ex(). The library keeps
 * no list of buffers: the caller hands back the address, the size and the
 * descriptor that the allocation gave. A buffer locked to a channel stays
 * reachable for the SP until it is unlocked, the SP restarts or the locking
 * process ends, even after its descriptor is closed.
 *
 * @par Threads and locks
 * Allocation, synchronisation, locks and modified messages take no library
 * lock; the release takes the channel lock, so it waits while a registration
 * or unregistration is under way. All may be called from a restart callback.
 *
 * @par What goes in a DMA table entry
 * Each of the four entries is either a buffer reference or empty, and every
 * entry is always sent:
 * - a reference: `fd` the buffer's descriptor in this process, from an
 *   allocation of heap 0 (shared with the SP's VM); `offset` the byte offset,
 *   within the message's payload, of the field that refers to the buffer
 *   (for example the 64-bit address field of a request), so it leaves room
 *   for that field;
 * - empty: `fd` -1 and `offset` 0.
 * The emulated driver refuses the message (nothing is sent) for a
 * reference whose descriptor is not open (-EBADF), is no DMA buffer or whose
 * offset leaves no room for a 64-bit field in the payload (-EINVAL), or that
 * is not shared with the SP's VM, such as a buffer of heap 1 or 2 (-EACCES);
 * and for an empty entry whose offset is not 0 (-EINVAL).
 *
 * @par Locks
 * A lock ties a buffer to a channel by name (no registration needed) and
 * keeps it reachable for that channel's SP side. The library's transport does
 * not need one to send a modified message; the SP app decides: the SP
 * kernel's load request needs its buffer locked to "sp_kernel" and the IAR
 * service's SET_BUF its buffer locked to "sp_nvm" (vekar_load_app() and the
 * IAR engine do this themselves). A buffer is locked to one channel at a
 * time.
 *
 * @par Calling order for a buffer handed to the SP
 * @code
 * int32_t fd = -1;
 * uint32_t size = 10000;                          // rounded up to 12288 bytes
 * uint8_t* buf = vekar_ion_alloc_ex(size, &fd, 0);  // heap 0: shared and mapped
 * if (buf == NULL) return -ENOMEM;                // fd is -1 now
 * vekar_sync_start(fd);                           // the CPU writes the buffer
 * fill(buf, size);
 * vekar_sync_end(fd);                             // before the SP sees it
 * vekar_lock_ion_buffer("myapp", fd);             // when the SP app wants a lock
 *
 * struct { uint32_t cmd; uint32_t len; uint64_t addr; } req = {MY_CMD, size, (uintptr_t)buf};
 * vekar_dma_info_table table = {{{fd, 8}, {-1, 0}, {-1, 0}, {-1, 0}}};  // addr at offset 8
 * uint8_t resp[VEKAR_MAX_MSG_SIZE];
 * int n = vekar_client_send_modified_command(client, &req, sizeof req, resp, sizeof resp,
 *                                            &table, 1000);
 *
 * vekar_sync_start(fd);                           // read what the SP wrote
 * use(buf);
 * vekar_sync_end(fd);
 * vekar_unlock_ion_buffer("myapp", fd);
 * vekar_ion_free(buf, size, fd);                  // the size given to the allocation
 * @endcode
 */
#ifndef VEKAR_DMA_H
#define VEKAR_DMA_H

#include "vekar/vekar_transport.h"
#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/** One reference to a DMA buffer (8 bytes). */
typedef struct vekar_dma_info {
  int32_t fd;      /**< the buffer's descriptor in this process; -1 for an empty entry */
  uint32_t offset; /**< byte offset, within the message's payload, of the field that refers to
                        the buffer; 0 for an empty entry */
} vekar_dma_info;

/** The table a modified message carries (32 bytes): always four entries,
 * the unused ones filled with fd -1 and offset 0. */
typedef struct vekar_dma_info_table {
  vekar_dma_info info[4]; /**< entries 0 to 3, sent in this order */
} vekar_dma_info_table;

/** The older form of a table entry, with the same fields. */
typedef struct vekar_ion_info {
  int32_t fd;      /**< as vekar_dma_info::fd */
  uint32_t offset; /**< as vekar_dma_info::offset */
} vekar_ion_info;

/** The older form of the table; ion_to_dma_info_table() converts it. */
typedef struct vekar_ion_info_table {
  vekar_ion_info info[4]; /**< entries 0 to 3 */
} vekar_ion_info_table;

/** The platform's DMA-BUF heap allocator (opaque). */
struct BufferAllocator;
/** The DMA-BUF heap allocator handle: null until the first allocation
 * creates it, then kept for the life of the process. */
VEKAR_EXPORT extern struct BufferAllocator* g_buffer_allocator;

/**
 * @brief Allocates a DMA buffer of @p size bytes, rounded up to whole
 * 4096-byte pages (0 stays 0).
 *
 * Heap (@p subsys) 0, "kalt,sp-hlos": the buffer is shared with the SP's and
 * the application processor's VMs and mapped read-write; the mapping is
 * returned. Heaps 1 and 2, the secure heaps "kalt,secure-sp-tz" and
 * "kalt,secure-sp-modem": neither shared nor mapped; the call always returns
 * null and success is a descriptor of 0 or more in @p *fd. Takes no lock.
 *
 * @param size bytes wanted, at most 0x7FFFF000 (the release takes a signed
 *        32-bit size, which could not hand back a larger buffer).
 * @param fd where the descriptor is written: the new descriptor on success,
 *        -1 on a failure, untouched for a refused @p subsys or a null @p fd.
 * @param subsys the heap, 0 to 2.
 * @return heap 0: the mapping, or null on failure; heaps 1 and 2: null.
 *         A failure leaves nothing open or mapped; its reason is in the log
 *         (the heap, the VM sharing or the mapping refused).
 */
VEKAR_EXPORT void* vekar_ion_alloc_ex(uint32_t size, int32_t* fd, uint32_t subsys);

/** @brief vekar_ion_alloc_ex() with heap 0.
 * @param size bytes wanted. @param fd where the descriptor is written.
 * @return the mapping, or null. */
VEKAR_EXPORT void* vekar_ion_alloc(uint32_t size, int32_t* fd);

/**
 * @brief Releases a buffer: unmaps @p size bytes at @p addr (unless
 * @p skip_unmap) and closes @p fd, under the channel lock.
 *
 * Give back what the allocation gave: its address, the size passed to it (or
 * the rounded length, which unmaps the same whole pages) and its descriptor.
 * A buffer of heap 1 or 2 has no mapping: pass null, its size and a non-zero
 * @p skip_unmap. Nothing is reported to the caller: a size the system
 * refuses (0 or negative) logs "munmap() failed" and leaves the mapping in
 * place, a smaller size leaves the rest mapped, a larger one unmaps whatever
 * follows the buffer; the descriptor is closed in every case (a negative one
 * is logged). A buffer still locked to a channel stays reachable for the SP
 * after the release.
 *
 * @param addr the mapping the allocation returned.
 * @param size the size passed to the allocation, in bytes.
 * @param fd the descriptor the allocation wrote.
 * @param skip_unmap non-zero: close the descriptor only.
 */
VEKAR_EXPORT void vekar_ion_free_ex(void* addr, int32_t size, int32_t fd, uint32_t skip_unmap);

/** @brief vekar_ion_free_ex() with @p skip_unmap 0 (a buffer of heap 0).
 * @param addr the mapping. @param size the size passed to the allocation.
 * @param fd the descriptor. */
VEKAR_EXPORT void vekar_ion_free(void* addr, int32_t size, int32_t fd);

/**
 * @brief Opens CPU access to a buffer (DMA_BUF_IOCTL_SYNC start, read and
 * write), before the CPU writes or reads it.
 *
 * Each start is followed by vekar_sync_end() before the buffer is handed to
 * the SP: the emulated SP refuses a buffer whose CPU access is open (the SP
 * kernel's load answers -10, the IAR service's CALC_CMAC 0x14E5). Takes no
 * lock; does not block.
 * @param fd the buffer's descriptor.
 * @return 0, or -EFAULT whatever the system's error (a descriptor that is not
 *         open, or no DMA buffer).
 */
VEKAR_EXPORT int vekar_sync_start(int32_t fd);

/**
 * @brief Ends CPU access to a buffer (DMA_BUF_IOCTL_SYNC end), before the
 * SP reads it or after the CPU has read what the SP wrote.
 * @param fd the buffer's descriptor.
 * @return 0, or -EFAULT.
 */
VEKAR_EXPORT int vekar_sync_end(int32_t fd);

/**
 * @brief Copies the four entries of the older table form into a DMA-buffer
 * table, field by field. Neither pointer is tested.
 * @param ion_table the table read.
 * @param dma_table the table written.
 */
VEKAR_EXPORT void ion_to_dma_info_table(const vekar_ion_info_table* ion_table,
                                        vekar_dma_info_table* dma_table);

/**
 * @brief Sends a request with a DMA-buffer table and waits for the plain
 * response.
 *
 * As vekar_client_send_message_sync() (the same checks, exchange guard,
 * time-outs and errors), with @p info_table sent unchanged with the request
 * (see "What goes in a DMA table entry" above).
 *
 * @param client a registered client.
 * @param req the request, 1 to 268 bytes.
 * @param req_size its size.
 * @param resp room for the response (not 0 bytes).
 * @param resp_size room in bytes.
 * @param info_table the four entries, copied during the call.
 * @param timeout_ms time-out of each of the two commands, milliseconds.
 * @return the response size.
 * @retval -EINVAL a null @p info_table, or as vekar_client_send_message_sync();
 *         also the driver's refusal of a table entry (above) or of a channel
 *         this process has not registered.
 * @retval -EBADF, -EACCES the driver's refusal of a table entry (above).
 * @retval other as vekar_client_send_message_sync().
 */
VEKAR_EXPORT int vekar_client_send_modified_command(vekar_client* client, const void* req, uint32_t req_size,
                                                    void* resp, uint32_t resp_size,
                                                    const vekar_dma_info_table* info_table, uint32_t timeout_ms);

/**
 * @brief Sends a server's response with a DMA-buffer table (step 3 of the
 * server cycle, instead of vekar_server_send_response()).
 *
 * @param service a server in state VEKAR_CH_STATE_REQ_READ.
 * @param resp the response, 1 to 268 bytes.
 * @param resp_size its size.
 * @param info_table the four entries, copied during the call.
 * @return the driver's result (0 or more), not the response size; the state
 *         becomes VEKAR_CH_STATE_RESP_SENT.
 * @retval -EINVAL a null @p info_table, or as vekar_server_send_response();
 *         also the driver's refusal of a table entry.
 * @retval -EBADF, -EACCES the driver's refusal of a table entry.
 * @retval other as vekar_server_send_response(); the state stays.
 */
VEKAR_EXPORT int vekar_server_send_modified_response(vekar_service* service, const void* resp, uint32_t resp_size,
                                                     const vekar_dma_info_table* info_table);

/**
 * @brief Locks a DMA buffer to the channel of this name (no registration
 * needed). Takes no lock; does not block.
 * @param ch_name channel name, 1 to 31 characters.
 * @param fd the buffer's descriptor, 0 to 999.
 * @return the driver's result (0 or more); locking a buffer again to the
 *         same channel is 0.
 * @retval -EINVAL a null, empty or too long name, a descriptor outside 0 to
 *         999 (nothing is sent), or (driver) a descriptor that is no DMA
 *         buffer.
 * @retval -EBADF (driver) the descriptor is not open.
 * @retval -EACCES (driver) the buffer is not shared with the SP's VM.
 * @retval -EBUSY (driver) the buffer is locked to another channel.
 * @retval -ENODEV the device nodes are not ready.
 */
VEKAR_EXPORT int vekar_lock_ion_buffer(const char* ch_name, int32_t fd);

/**
 * @brief Unlocks a buffer locked to the channel of this name.
 * @param ch_name channel name, 1 to 31 characters.
 * @param fd the buffer's descriptor, 0 to 999.
 * @return the driver's result (0 or more).
 * @retval -EINVAL a null, empty or too long name, a descriptor outside 0 to
 *         999, or (driver) a buffer that is not locked to this channel.
 * @retval -EBADF (driver) the descriptor is not open.
 * @retval -ENODEV the device nodes are not ready.
 */
VEKAR_EXPORT int vekar_unlock_ion_buffer(const char* ch_name, int32_t fd);

VEKAR_EXTERN_C_END

#endif
