// Host DMA-BUF heap allocator: buffers are memory files of the requested length.
#include <dmabufheap/dmabufheap.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <vekar_base/unique_fd.h>

#include "kernel_heap.h"
#include "registry_internal.h"

// The handle carries only a tag; buffers are recorded in the shared registry instead, so freeing
// an allocator leaves its buffers' records in place.
struct BufferAllocator {
  int magic;
};

namespace {

using vekar_platform::Call;
using vekar_platform::Fn;
using namespace vekar_platform::internal;

constexpr int kAllocatorMagic = 0x44424846;  // 'DBHF'

// Compares by content, so a caller's own copy of a heap name matches. Null is turned away first
// because strcmp must not receive it.
bool known_heap(const char* name) {
  if (name == nullptr) return false;
  for (const char* heap : {vekar_platform::kHeapSpHlos, vekar_platform::kHeapSecureSpTz,
                           vekar_platform::kHeapSecureSpModem}) {
    if (strcmp(name, heap) == 0) return true;
  }
  return false;
}

bool valid(const BufferAllocator* a) { return a != nullptr && a->magic == kAllocatorMagic; }

}  // namespace

extern "C" BufferAllocator* CreateDmabufHeapBufferAllocator(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Call call = make_call(Fn::CreateAllocator);
  BufferAllocator* a = nullptr;
  // The registry lock is already held here, as take_failure requires. A planned failure leaves the
  // result null and the live count unchanged, yet the call is still recorded with result 0.
  if (!take_failure(r, Fn::CreateAllocator)) {
    a = new BufferAllocator{kAllocatorMagic};
    ++r.live_allocators;
  }
  call.result = a != nullptr ? 1 : 0;
  r.calls.push_back(std::move(call));
  return a;
}

extern "C" void FreeDmabufHeapBufferAllocator(BufferAllocator* buffer_allocator) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Recorded before the check, so a call with a null pointer still shows in the call list although
  // it changes nothing else.
  r.calls.push_back(make_call(Fn::FreeAllocator));
  if (!valid(buffer_allocator)) return;
  buffer_allocator->magic = 0;
  delete buffer_allocator;
  --r.live_allocators;
}

extern "C" int MapDmabufHeapNameToIonHeap(BufferAllocator* buffer_allocator, const char* heap_name,
                                          const char* ion_heap_name, unsigned int ion_heap_flags,
                                          unsigned int legacy_ion_heap_mask,
                                          unsigned int legacy_ion_heap_flags) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Call call = make_call(Fn::MapHeap, heap_name);
  if (ion_heap_name != nullptr) call.ion_heap = ion_heap_name;
  call.ion_heap_flags = ion_heap_flags;
  call.legacy_mask = legacy_ion_heap_mask;
  call.legacy_flags = legacy_ion_heap_flags;
  int rc = 0;
  // The planned failure is asked for before the arguments are checked, so its rule is consumed,
  // and -ENOMEM wins, even when the arguments are bad.
  if (take_failure(r, Fn::MapHeap)) {
    rc = -ENOMEM;
  } else if (!valid(buffer_allocator) || !known_heap(heap_name) || ion_heap_name == nullptr) {
    rc = -EINVAL;
  }
  call.result = rc;
  r.calls.push_back(std::move(call));
  return rc;
}

extern "C" int DmabufHeapAlloc(BufferAllocator* buffer_allocator, const char* heap_name, size_t len,
                               unsigned int heap_flags, size_t legacy_align) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Call call = make_call(Fn::HeapAlloc, heap_name);
  call.length = len;
  call.heap_flags = heap_flags;
  call.legacy_align = legacy_align;
  int rc;
  if (take_failure(r, Fn::HeapAlloc)) {
    rc = -ENOMEM;
  } else if (!valid(buffer_allocator) || !known_heap(heap_name) || len == 0) {
    // A heap has no empty buffers: a length of 0 is refused, as on a device.
    rc = -EINVAL;
  } else {
    // The kernel's heap where it has one; else a memory file.
    vekar::unique_fd fd;
    const int from_kernel = kernel_heap_alloc(heap_name, len);
    // Only -ENODEV leads to a memory file. Another error goes into errno for the shared check
    // below: -ENOMEM from the kernel heap comes back to the caller as -ENOMEM.
    if (from_kernel >= 0) {
      fd.reset(from_kernel);
    } else if (from_kernel == -ENODEV) {
      // The prefix must match the one parse_dma_buf_label() expects, since a memory file's heap is
      // read back from its name.
      std::string name = std::string("dmabuf:") + heap_name;
      fd.reset(memfd_create(name.c_str(), MFD_CLOEXEC));
      // A new memory file has length 0, so it must be grown to the requested length.
      if (fd.ok() && ftruncate(fd.get(), static_cast<off_t>(len)) != 0) fd.reset();
    } else {
      errno = -from_kernel;
    }
    if (!fd.ok()) {
      rc = -errno;
    } else {
      struct stat st;
      fstat(fd.get(), &st);
      vekar_platform::DmaBuf buf;
      buf.dev = st.st_dev;
      buf.ino = st.st_ino;
      buf.heap = heap_name;
      buf.length = len;
      buf.kernel = from_kernel >= 0;
      // Device and inode identify the buffer itself, so a duplicated descriptor finds the same
      // record. Assignment replaces an older record if the system has reused the pair.
      r.bufs[{st.st_dev, st.st_ino}] = std::move(buf);
      rc = fd.release();  // the caller's
    }
  }
  call.result = rc;
  r.calls.push_back(std::move(call));
  return rc;
}
