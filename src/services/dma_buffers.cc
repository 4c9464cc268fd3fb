// Shared DMA buffers: allocation from a DMA-BUF heap, sharing with the SP's
// VM and the application processor's own, mapping, cache synchronisation and
// release.
#define LOG_TAG "vekarlib"

#include <dmabufheap/dmabufheap.h>
#include <errno.h>
#include <linux/dma-buf.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vmmem/vmmem.h>

#include <mutex>

#include "common/atomic_word.h"
#include "common/log.h"
#include "transport/channels.h"
#include "vekar/vekar_dma.h"

VEKAR_EXPORT BufferAllocator* g_buffer_allocator = nullptr;

namespace vekar {
namespace {

static_assert(sizeof(vekar_dma_info) == 8);
static_assert(offsetof(vekar_dma_info, fd) == 0);
static_assert(offsetof(vekar_dma_info, offset) == 4);
static_assert(sizeof(vekar_dma_info_table) == 32);
static_assert(sizeof(vekar_ion_info_table) == 32);
static_assert(DMA_BUF_IOCTL_SYNC == 0x40086200u);

constexpr uint32_t kPageSize = 4096;
// The largest size accepted: its rounded length is the largest whole number of
// pages that the release's signed 32-bit size can hand back, so that every
// buffer handed out can also be unmapped (and no rounding wraps).
constexpr uint32_t kMaxSize = 0x7FFFF000u;
static_assert(kMaxSize % kPageSize == 0 && kMaxSize <= static_cast<uint32_t>(INT32_MAX));
constexpr const char kIonHeapName[] = "tevo";
constexpr unsigned int kLegacyIonHeapMask = 0x4000;
constexpr const char kVmNameSp[] = "kalt,cp_tevo_hlos_shared";
constexpr const char kVmNameHlos[] = "kalt,hlos";
constexpr uint32_t kVmPermission = 3;

struct Heap {
  const char* name;
  unsigned int ion_flags;
  bool shared_and_mapped;
};

constexpr Heap kHeaps[] = {
    {"kalt,sp-hlos", 0xC0400000u, true},
    {"kalt,secure-sp-tz", 0x81000000u, false},
    {"kalt,secure-sp-modem", 0x80800000u, false},
};
constexpr uint32_t kHeapCount = sizeof(kHeaps) / sizeof(kHeaps[0]);

// The allocator handle, created by the first allocation. Racing first
// allocations may each create one; the first stored wins and the others are
// released, so that one handle serves the process.
BufferAllocator* allocator() {
  atomic_word<BufferAllocator*> slot(g_buffer_allocator);
  BufferAllocator* a = slot.load(__ATOMIC_ACQUIRE);
  if (a != nullptr) return a;
  a = CreateDmabufHeapBufferAllocator();
  if (a == nullptr) {
    LOGE_AS("vekar_ion_alloc_ex", "CreateDmabufHeapBufferAllocator() failed.\n");
    return nullptr;
  }
  BufferAllocator* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, a, __ATOMIC_ACQ_REL)) {
    FreeDmabufHeapBufferAllocator(a);
    return expected;
  }
  return a;
}

// Shares the buffer with the SP's VM and this processor's own, both with
// permission 3. False after the failing step's message.
bool share_with_vms(int fd) {
  LOGD_AS("vekar_ion_alloc_ex", "call hyp_assign() for fd [%d].\n", fd);
  VmMem* vm = CreateVmMem();
  if (vm == nullptr) {
    LOGE_AS("vekar_ion_alloc_ex", "CreateVmMem() failed.\n");
    return false;
  }
  bool ok = false;
  VmHandle vm_sp = FindVmByName(vm, kVmNameSp);
  if (vm_sp < 0) {
    LOGE_AS("vekar_ion_alloc_ex", "FindVmByName(sp) failed.\n");
  } else {
    LOGD_AS("vekar_ion_alloc_ex", "FindVmByName() ret vm_sp [%d].\n", vm_sp);
    VmHandle vm_hlos = FindVmByName(vm, kVmNameHlos);
    if (vm_hlos < 0) {
      LOGE_AS("vekar_ion_alloc_ex", "FindVmByName(hlos) failed.\n");
    } else {
      LOGD_AS("vekar_ion_alloc_ex", "FindVmByName() ret vm_hlos [%d].\n", vm_hlos);
      const VmHandle vms[2] = {vm_sp, vm_hlos};
      const uint32_t perms[2] = {kVmPermission, kVmPermission};
      if (ShareDmabuf(vm, fd, vms, perms, 2) < 0) {
        LOGE_AS("vekar_ion_alloc_ex", "ShareDmabuf() failed, dma_buf_fd [%d]\n", fd);
      } else {
        ok = true;
      }
    }
  }
  FreeVmMem(vm);
  return ok;
}

void* alloc_failed(int32_t* fd, uint32_t length) {
  *fd = -1;
  LOGE_AS("vekar_ion_alloc_ex", "dmbuf alloc failed, size [0x%x].\n", length);
  return nullptr;
}

int sync(int32_t fd, uint64_t flags) {
  struct dma_buf_sync sync{};
  sync.flags = flags;
  return ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}

}  // namespace
}  // namespace vekar

namespace vekar {
namespace {

constexpr char kAllocRoutine[] = "vekar_ion_alloc_ex";

// Allocates `length` bytes from the heap: the buffer's descriptor, or -1
// after the failing step's message.
int heap_alloc(const Heap& heap, uint32_t length) {
  BufferAllocator* a = allocator();
  if (a == nullptr) return -1;
  if (MapDmabufHeapNameToIonHeap(a, heap.name, kIonHeapName, heap.ion_flags, kLegacyIonHeapMask,
                                 heap.ion_flags) < 0) {
    LOGE_AS(kAllocRoutine, "MapDmabufHeapNameToIonHeap() failed, name [%s]\n", heap.name);
    return -1;
  }
  const int buf_fd = DmabufHeapAlloc(a, heap.name, length, 0, 0);
  if (buf_fd < 0) {
    LOGE_AS(kAllocRoutine, "DmabufHeapAlloc() failed, size [0x%x]\n", length);
    return -1;
  }
  LOGD_AS(kAllocRoutine, "Allocated dma_buf: fd [%d] size [0x%x] OK.\n", buf_fd, length);
  return buf_fd;
}

// Shares the buffer with both VMs and maps it: the mapping, or null after
// the failing step's message with the buffer released.
void* share_and_map(int buf_fd, uint32_t length) {
  if (!share_with_vms(buf_fd)) {
    vekar_ion_free_ex(nullptr, static_cast<int32_t>(length), buf_fd, 1);
    return nullptr;
  }
  void* addr = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buf_fd, 0);
  if (addr == MAP_FAILED) {
    int err = errno;
    LOGE_AS(kAllocRoutine, "mmap() failed [%d] [%s].\n", err, strerror(err));
    vekar_ion_free_ex(nullptr, static_cast<int32_t>(length), buf_fd, 1);
    return nullptr;
  }
  return addr;
}

}  // namespace
}  // namespace vekar

extern "C" VEKAR_EXPORT void* vekar_ion_alloc_ex(uint32_t size, int32_t* fd, uint32_t subsys) {
  static constexpr const char* kRoutine = vekar::kAllocRoutine;
  using namespace vekar;
  if (subsys >= kHeapCount) {
    LOGE_AS(kRoutine, "invalid subsys [%d].\n", static_cast<int>(subsys));
    return nullptr;
  }
  if (fd == nullptr) return nullptr;
  if (size > kMaxSize) {
    LOGE_AS(kRoutine, "size [0x%x] too large.\n", size);
    return alloc_failed(fd, size);
  }
  const uint32_t length = (size + (kPageSize - 1)) & ~(kPageSize - 1);
  const Heap& heap = kHeaps[subsys];
  const int buf_fd = heap_alloc(heap, length);
  if (buf_fd < 0) return alloc_failed(fd, length);
  *fd = buf_fd;
  if (!heap.shared_and_mapped) return nullptr;
  void* addr = share_and_map(buf_fd, length);
  if (addr == nullptr) return alloc_failed(fd, length);
  return addr;
}

extern "C" VEKAR_EXPORT void* vekar_ion_alloc(uint32_t size, int32_t* fd) { return vekar_ion_alloc_ex(size, fd, 0); }

extern "C" VEKAR_EXPORT void vekar_ion_free_ex(void* addr, int32_t size, int32_t fd, uint32_t skip_unmap) {
  static constexpr char kRoutine[] = "vekar_ion_free_ex";
  LOGD_AS(kRoutine, "Free DmaBuf fd [%d] size [0x%08x]\n", fd, static_cast<unsigned int>(size));
  vekar::lock_guard lock(vekar::g_ch_lock);
  if (skip_unmap == 0 && munmap(addr, static_cast<size_t>(static_cast<ssize_t>(size))) != 0) {
    LOGE_AS(kRoutine, "munmap() failed for fd=%d, size=%d\n", fd, size);
  }
  if (fd < 0) {
    LOGE_AS(kRoutine, "Invalid fd=%d, size=%d\n", fd, size);
  } else {
    close(fd);
  }
}

extern "C" VEKAR_EXPORT void vekar_ion_free(void* addr, int32_t size, int32_t fd) {
  vekar_ion_free_ex(addr, size, fd, 0);
}

extern "C" VEKAR_EXPORT int vekar_sync_start(int32_t fd) {
  static constexpr char kRoutine[] = "vekar_sync_start";
  int ret = vekar::sync(fd, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW);
  if (ret == 0) return 0;
  LOGE_AS(kRoutine, "Failed DMA_BUF_IOCTL_SYNC START, fd [%d] ret [%d]\n", fd, ret);
  return -EFAULT;
}

extern "C" VEKAR_EXPORT int vekar_sync_end(int32_t fd) {
  static constexpr char kRoutine[] = "vekar_sync_end";
  int ret = vekar::sync(fd, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW);
  if (ret == 0) return 0;
  LOGE_AS(kRoutine, "Failed DMA_BUF_IOCTL_SYNC END, fd [%d] ret [%d]\n", fd, ret);
  return -EFAULT;
}

extern "C" VEKAR_EXPORT void ion_to_dma_info_table(const vekar_ion_info_table* ion_table,
                                                   vekar_dma_info_table* dma_table) {
  for (int i = 0; i < 4; ++i) {
    dma_table->info[i].fd = ion_table->info[i].fd;
    dma_table->info[i].offset = ion_table->info[i].offset;
  }
}
