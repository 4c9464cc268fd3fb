// The host platform's record of DMA buffers, for the emulated kernel and for
// tests: which descriptors are DMA buffers of the heap allocator, with which VMs
// each is shared, every call made to the two libraries, and fault injection.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vekar_platform {

// VM names and the identifiers FindVmByName gives them.
inline constexpr const char* kVmNameSp = "kalt,cp_tevo_hlos_shared";
inline constexpr const char* kVmNameHlos = "kalt,hlos";
inline constexpr int kVmIdSp = 45;
inline constexpr int kVmIdHlos = 3;

// Heaps the allocator knows.
inline constexpr const char* kHeapSpHlos = "kalt,sp-hlos";
inline constexpr const char* kHeapSecureSpTz = "kalt,secure-sp-tz";
inline constexpr const char* kHeapSecureSpModem = "kalt,secure-sp-modem";

struct VmShare {
  int vm;
  uint32_t perm;
};

struct DmaBuf {
  dev_t dev = 0;  // identity of the buffer's memory file
  ino_t ino = 0;
  std::string heap;
  uint64_t length = 0;
  std::vector<VmShare> shares;  // in the order ShareDmabuf listed them
  bool kernel = false;  // from the kernel's DMA-BUF heap, else a memory file
};

// ---- Labels: what any process holding a buffer's descriptor can read of it ----
// A kernel DMA buffer carries its heap and whether it is shared with the SP's
// VM in its name ("vekar:HEAP", "+sp" once shared); a memory file carries its
// heap in its own name ("dmabuf:HEAP"), and counts as shared with the SP when
// its heap is the one the library shares (kHeapSpHlos): sharing is recorded
// only in the allocating process there.
struct DmaBufLabel {
  std::string heap;
  bool shared_with_sp = false;
};
// The label of the buffer behind `fd`: a kernel DMA buffer's name, or a memory
// file's name; empty for anything else.
std::string dma_buf_label_of(int fd);
// False for a label no buffer of the allocator carries.
bool parse_dma_buf_label(const std::string& label, DmaBufLabel* out);
// Whether the descriptor is a kernel DMA buffer.
bool is_kernel_dma_buf(int fd);
// The heap device the allocator takes kernel buffers from when it exists.
inline constexpr const char* kKernelHeapPath = "/dev/dma_heap/system";

// The buffer behind an open descriptor, if it is a DMA buffer of the allocator.
std::optional<DmaBuf> find_dma_buf(int fd);
std::optional<DmaBuf> find_dma_buf(dev_t dev, ino_t ino);
// Whether the buffer is shared with the VM (any permission).
bool shared_with(const DmaBuf& buf, int vm);
// Forgets every buffer (buffers stay valid memory; they no longer count as
// DMA buffers).
void forget_dma_bufs();

// ---- Calls made to the two libraries, in order ----
enum class Fn {
  CreateAllocator,
  FreeAllocator,
  MapHeap,
  HeapAlloc,
  CreateVmMem,
  FreeVmMem,
  FindVmByName,
  ShareDmabuf,
};

struct Call {
  Fn fn;
  std::string name;      // heap name (MapHeap, HeapAlloc) or VM name (FindVmByName)
  std::string ion_heap;  // MapHeap
  uint32_t ion_heap_flags = 0, legacy_mask = 0, legacy_flags = 0;  // MapHeap
  uint64_t length = 0;   // HeapAlloc
  uint32_t heap_flags = 0;
  uint64_t legacy_align = 0;
  int fd = -1;                    // ShareDmabuf
  std::vector<int> vms;           // ShareDmabuf
  std::vector<uint32_t> perms;    // ShareDmabuf
  long result = 0;  // the call's result (a handle counts as 1, null as 0)
};

std::vector<Call> platform_calls();
size_t platform_call_count(Fn fn);
void clear_platform_calls();

// Handles created and not yet freed.
size_t live_allocators();
size_t live_vm_handles();

// ---- Fault injection ----
// One call of `fn` fails: the one after `after` further successful calls (0:
// the next call). Handles come back null, results as a negated errno value.
void fail_platform_call(Fn fn, int after = 0);
void clear_platform_failures();

}  // namespace vekar_platform
