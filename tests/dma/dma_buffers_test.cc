// Shared DMA buffers: allocation, sharing, mapping, release and sync, checked
// at the platform libraries' boundary and at the emulated kernel.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <inttypes.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <dmabufheap/dmabufheap.h>

#include "emu/control.h"
#include "log_matchers.h"
#include "transport/channels.h"
#include "vekar.h"
#include "vekar_platform/dma_buf.h"
#include "wait_until.h"

namespace {

using namespace std::chrono;
using vekar_platform::Fn;
using vekar_test::HasLog;

// Log tag that the message checks below expect on the library's lines.
constexpr const char* kTag = "vekarlib";
// Request number of DMA_BUF_IOCTL_SYNC, a write ioctl with an 8-byte argument. The sync tests use
// it to pick commands out of the emulator's log and to choose which command is made to fail.
constexpr uint32_t kSync = 0x40086200;

// Without padding, as the allocation messages print sizes: 8192 gives "0x2000". The longest
// result, "0x" with eight digits and the terminator, takes 11 of the 16 bytes.
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%x", v);
  return buf;
}

// Padded to eight digits, as the release message prints its size: 8192 gives "0x00002000". The two
// formats are not interchangeable, because whole messages are compared.
std::string hex8(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%08x", v);
  return buf;
}

// Lets the process map at most `headroom` more bytes while it lives.
class AddressSpaceLimit {
 public:
  // Works from the current size of the address space, so what is mapped already does not eat into
  // the headroom. The limit holds for the whole process, other threads included, so keep the
  // object's life short.
  explicit AddressSpaceLimit(uint64_t headroom) {
    getrlimit(RLIMIT_AS, &saved_);
    struct rlimit lower = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without privileges.
    lower.rlim_cur = vm_size() + headroom;
    EXPECT_EQ(setrlimit(RLIMIT_AS, &lower), 0);
  }
  ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &saved_); }

 private:
  // Current virtual size in bytes, from the VmSize line that the kernel gives in KiB. The result
  // is 0 if the line cannot be read.
  static uint64_t vm_size() {
    FILE* f = fopen("/proc/self/status", "r");
    uint64_t kib = 0;
    char line[256];
    while (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
      if (sscanf(line, "VmSize: %" SCNu64, &kib) == 1) break;
    }
    if (f != nullptr) fclose(f);
    return kib * 1024;
  }
  struct rlimit saved_;
};

// F_GETFD changes nothing and fails on a number that is not open. It tells nothing about which
// file has the number, so a number taken again by something else counts as open too.
bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Counts the lines of the process's memory map that name an emulated buffer, which is a memfd
// called "dmabuf". Compare two counts to see whether a call mapped something; a map that cannot be
// opened counts as 0.
size_t mapped_dma_buffers() {
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == nullptr) return 0;
  size_t n = 0;
  char line[512];
  while (fgets(line, sizeof(line), f) != nullptr) n += strstr(line, "memfd:dmabuf") != nullptr ? 1 : 0;
  fclose(f);
  return n;
}

// mincore fails on a range that is not mapped. It looks at one page, so a single status byte is
// enough, and a long mapping needs a second check at its end. The address must be page-aligned, or
// the call fails and the page reads as not mapped.
bool is_mapped(void* addr) {
  unsigned char vec;
  return mincore(addr, 4096, &vec) == 0;
}

// Copies the recorded calls of one function in the order they were made, so an index in the result
// is the how-manieth call of that function since the record was last cleared.
std::vector<vekar_platform::Call> calls_of(Fn fn) {
  std::vector<vekar_platform::Call> out;
  for (auto& c : vekar_platform::platform_calls()) {
    if (c.fn == fn) out.push_back(c);
  }
  return out;
}

// Sum over the four calls that deal with sharing a buffer between VMs. A result of 0 shows that
// sharing was not even attempted.
size_t vm_calls() {
  return vekar_platform::platform_call_count(Fn::CreateVmMem) + vekar_platform::platform_call_count(Fn::FindVmByName) +
         vekar_platform::platform_call_count(Fn::ShareDmabuf) + vekar_platform::platform_call_count(Fn::FreeVmMem);
}

TEST(DmaAlloc, SizesAreRoundedToWholePages) {
  // Requested size and the length expected from the heap. 4096 is whole already and stays, one
  // byte more takes a second page, and 0x12345 goes up to the next multiple of 0x1000, 0x13000.
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {0x12345, 0x13000}};
  for (const auto& [size, length] : cases) {
    SCOPED_TRACE(size);
    // Each case expects exactly one heap allocation in the record, so the calls of the case before
    // must go.
    vekar_platform::clear_platform_calls();
    // Neither a descriptor nor the -1 of a failure, so a call that leaves it unwritten fails the
    // is_open check.
    int32_t fd = -7;
    void* addr = vekar_ion_alloc(size, &fd);
    ASSERT_NE(addr, nullptr);
    ASSERT_TRUE(is_open(fd));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), length);
    auto allocs = calls_of(Fn::HeapAlloc);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].length, length);
    EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                       "[vekar_ion_alloc_ex] Allocated dma_buf: fd [" + std::to_string(fd) + "] size [" + hex(length) +
                           "] OK.\n"));
    // The whole rounded length is mapped.
    static_cast<volatile uint8_t*>(addr)[length - 1] = 0x5A;
    vekar_ion_free(addr, static_cast<int32_t>(size), fd);
    EXPECT_FALSE(is_open(fd));
    EXPECT_FALSE(is_mapped(addr));  // the caller's unrounded size unmaps whole pages
  }
  // The failure message shows the rounded length too.
  vekar_platform::fail_platform_call(Fn::HeapAlloc);
  // Starts as a plausible descriptor, so the -1 expected below can only have been written by the
  // failing call.
  int32_t fd = 5;
  EXPECT_EQ(vekar_ion_alloc(4097, &fd), nullptr);
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ion_alloc_ex] DmabufHeapAlloc() failed, size [0x2000]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ion_alloc_ex] dmbuf alloc failed, size [0x2000].\n"));
}

TEST(DmaAlloc, SubsystemZeroIsSharedWithBothVmsAndMappedReadWrite) {
  // The test needs to begin without an allocator handle: it expects this first allocation to
  // create one, and counts a single creation over both allocations.
  EXPECT_EQ(g_buffer_allocator, nullptr);
  int32_t fd = -1;
  auto* addr = static_cast<uint8_t*>(vekar_ion_alloc_ex(100, &fd, 0));
  ASSERT_NE(addr, nullptr);
  EXPECT_NE(g_buffer_allocator, nullptr);

  auto maps = calls_of(Fn::MapHeap);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0].name, "kalt,sp-hlos");
  EXPECT_EQ(maps[0].ion_heap, "tevo");
  EXPECT_EQ(maps[0].ion_heap_flags, 0xC0400000u);
  EXPECT_EQ(maps[0].legacy_mask, 0x4000u);
  EXPECT_EQ(maps[0].legacy_flags, 0xC0400000u);
  auto allocs = calls_of(Fn::HeapAlloc);
  ASSERT_EQ(allocs.size(), 1u);
  EXPECT_EQ(allocs[0].name, "kalt,sp-hlos");
  EXPECT_EQ(allocs[0].heap_flags, 0u);
  EXPECT_EQ(allocs[0].legacy_align, 0u);

  auto finds = calls_of(Fn::FindVmByName);
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].name, "kalt,cp_tevo_hlos_shared");
  EXPECT_EQ(finds[1].name, "kalt,hlos");
  auto shares = calls_of(Fn::ShareDmabuf);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].fd, fd);
  // VMs and permissions are parallel lists: entry 0 of each belongs to the SP's VM, entry 1 to
  // HLOS.
  EXPECT_EQ(shares[0].vms, (std::vector<int>{vekar_platform::kVmIdSp, vekar_platform::kVmIdHlos}));
  EXPECT_EQ(shares[0].perms, (std::vector<uint32_t>{3, 3}));
  EXPECT_EQ(vekar_platform::platform_call_count(Fn::FreeVmMem), 1u);
  // The VM memory handle is needed only while the buffer is being shared. The share itself
  // outlives it, as the lookup of the buffer below shows.
  EXPECT_EQ(vekar_platform::live_vm_handles(), 0u);
  auto buf = vekar_platform::find_dma_buf(fd);
  ASSERT_TRUE(buf.has_value());
  EXPECT_TRUE(vekar_platform::shared_with(*buf, vekar_platform::kVmIdSp));

  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_ion_alloc_ex] call hyp_assign() for fd [" + std::to_string(fd) + "].\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_ion_alloc_ex] FindVmByName() ret vm_sp [45].\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_ion_alloc_ex] FindVmByName() ret vm_hlos [3].\n"));

  // A shared mapping of the buffer: writes through it reach the buffer.
  memcpy(addr, "payload", 7);
  // One byte longer than the payload and zeroed, so the seven bytes read back end in a terminator
  // for the string comparison.
  char back[8] = {};
  ASSERT_EQ(pread(fd, back, 7, 0), 7);
  EXPECT_STREQ(back, "payload");

  // The allocator is created once; the heap mapping is repeated every time.
  BufferAllocator* first = g_buffer_allocator;
  int32_t fd2 = -1;
  void* addr2 = vekar_ion_alloc(1, &fd2);
  ASSERT_NE(addr2, nullptr);
  EXPECT_EQ(g_buffer_allocator, first);
  EXPECT_EQ(vekar_platform::platform_call_count(Fn::CreateAllocator), 1u);
  // The record has not been cleared since the test began, so the counts cover both allocations:
  // one creation, two heap mappings.
  EXPECT_EQ(vekar_platform::platform_call_count(Fn::MapHeap), 2u);
  vekar_ion_free(addr2, 1, fd2);
  vekar_ion_free(addr, 100, fd);
}

// For subsystems 1 and 2 a null return is not a failure: the caller gets a descriptor but no
// address, so success has to be judged by the descriptor.
TEST(DmaAlloc, SecureSubsystemsGiveADescriptorOnlyWithoutVmCallsOrMapping) {
  const std::pair<uint32_t, std::pair<const char*, uint32_t>> cases[] = {
      {1, {"kalt,secure-sp-tz", 0x81000000u}},
      {2, {"kalt,secure-sp-modem", 0x80800000u}},
  };
  for (const auto& [subsys, heap] : cases) {
    SCOPED_TRACE(subsys);
    vekar_platform::clear_platform_calls();
    // Taken before the call, so that mappings which exist already do not matter: the count must
    // simply not grow.
    const size_t mapped = mapped_dma_buffers();
    int32_t fd = -1;
    EXPECT_EQ(vekar_ion_alloc_ex(8192, &fd, subsys), nullptr);
    EXPECT_EQ(mapped_dma_buffers(), mapped);
    ASSERT_TRUE(is_open(fd));
    auto maps = calls_of(Fn::MapHeap);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].name, heap.first);
    EXPECT_EQ(maps[0].ion_heap_flags, heap.second);
    EXPECT_EQ(maps[0].legacy_flags, heap.second);
    EXPECT_EQ(vm_calls(), 0u);
    auto buf = vekar_platform::find_dma_buf(fd);
    ASSERT_TRUE(buf.has_value());
    EXPECT_TRUE(buf->shares.empty());
    // With no mapping there is no address to give. The null address must skip the unmapping rather
    // than fail in it, which the check for a munmap message below confirms.
    vekar_ion_free_ex(nullptr, 8192, fd, 1);
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                       "[vekar_ion_free_ex] Free DmaBuf fd [" + std::to_string(fd) + "] size [0x00002000]\n"));
    EXPECT_EQ(vekar_test::count_logs_containing("munmap() failed"), 0u);
  }
}

// Unlike the failing steps in the next test, an unknown subsystem is turned away before the
// descriptor is written. A caller that looks only at the descriptor sees its own old value, not
// -1.
TEST(DmaAlloc, RefusedSubsystemLeavesTheDescriptorUntouched) {
  for (uint32_t subsys : {3u, 4u, 0xFFFFFFFFu}) {
    vekar_platform::log_clear();
    int32_t fd = 1234;
    EXPECT_EQ(vekar_ion_alloc_ex(4096, &fd, subsys), nullptr);
    EXPECT_EQ(fd, 1234);
    // The message prints the number as signed, so 0xFFFFFFFF appears as -1.
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                       "[vekar_ion_alloc_ex] invalid subsys [" + std::to_string(static_cast<int>(subsys)) + "].\n"));
    EXPECT_EQ(vekar_test::count_logs_containing("dmbuf alloc failed"), 0u);
  }
  // The call record is not cleared in the loop, so this covers all three values at once.
  EXPECT_TRUE(vekar_platform::platform_calls().empty());
}

// Each row makes one step of an allocation fail and checks the same outcome: null, -1, both
// messages, no VM handle left, and a granted descriptor closed again through the normal release.
TEST(DmaAlloc, EveryFailingStepLeavesNothingOpenAndGivesMinusOne) {
  struct Case {
    Fn fn;
    // How many calls of the function succeed before the failing one. FindVmByName with 0 fails the
    // SP lookup, with 1 the HLOS lookup that follows it.
    int after;
    uint32_t size;
    // Null for ShareDmabuf, whose message contains the granted descriptor and is therefore put
    // together in the loop.
    const char* message;  // the step's own message
    bool granted;         // the heap granted a descriptor before the failure
  };
  // The CreateAllocator row has to stay first. Once a row has left a handle behind, later
  // allocations reuse it and make no creation call that could fail.
  const Case cases[] = {
      {Fn::CreateAllocator, 0, 4096, "[vekar_ion_alloc_ex] CreateDmabufHeapBufferAllocator() failed.\n", false},
      {Fn::MapHeap, 0, 4096, "[vekar_ion_alloc_ex] MapDmabufHeapNameToIonHeap() failed, name [kalt,sp-hlos]\n", false},
      {Fn::HeapAlloc, 0, 4096, "[vekar_ion_alloc_ex] DmabufHeapAlloc() failed, size [0x1000]\n", false},
      {Fn::CreateVmMem, 0, 4096, "[vekar_ion_alloc_ex] CreateVmMem() failed.\n", true},
      {Fn::FindVmByName, 0, 4096, "[vekar_ion_alloc_ex] FindVmByName(sp) failed.\n", true},
      {Fn::FindVmByName, 1, 4096, "[vekar_ion_alloc_ex] FindVmByName(hlos) failed.\n", true},
      {Fn::ShareDmabuf, 0, 4096, nullptr, true},
      // No injected failure: the address space is too small for the mapping.
      {Fn::FreeAllocator, 0, 0x7FFFF000u, "[vekar_ion_alloc_ex] mmap() failed [12] [Cannot allocate memory].\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fn " << static_cast<int>(c.fn) << " after " << c.after << " size " << c.size);
    vekar_platform::clear_platform_calls();
    // A failure that an earlier row injected but did not use up must not strike in this one.
    vekar_platform::clear_platform_failures();
    vekar_platform::log_clear();
    // The FreeAllocator row injects nothing; that value only marks the row whose mmap has to fail
    // for lack of address space.
    if (c.fn != Fn::FreeAllocator) vekar_platform::fail_platform_call(c.fn, c.after);
    int32_t fd = 77;
    {
      // The inner block ends the limit straight after the call, so that the checks below run with
      // the normal address space.
      std::optional<AddressSpaceLimit> limit;
      // 1 GiB of headroom leaves room for the library's small allocations, but not for mapping the
      // row's 0x7FFFF000 bytes, just under 2 GiB. So the heap still grants the buffer and mmap
      // fails with ENOMEM, the 12 in the message.
      if (c.fn == Fn::FreeAllocator) limit.emplace(uint64_t{1} << 30);
      EXPECT_EQ(vekar_ion_alloc_ex(c.size, &fd, 0), nullptr);
    }
    EXPECT_EQ(fd, -1);
    if (c.fn == Fn::CreateAllocator) {
      EXPECT_EQ(g_buffer_allocator, nullptr);
    }
    auto allocs = calls_of(Fn::HeapAlloc);
    // The descriptor the heap returned, read from the call record because the caller only gets -1.
    // It is negative both when the heap refused and when the allocation ended before reaching the
    // heap.
    const long granted = allocs.empty() ? -1 : allocs[0].result;
    std::string message = c.message != nullptr
                              ? c.message
                              : "[vekar_ion_alloc_ex] ShareDmabuf() failed, dma_buf_fd [" + std::to_string(granted) + "]\n";
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, message));
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ion_alloc_ex] dmbuf alloc failed, size [" + hex(c.size) + "].\n"));
    if (c.granted) {
      ASSERT_GE(granted, 0);
      EXPECT_FALSE(is_open(static_cast<int>(granted)));
      EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                         "[vekar_ion_free_ex] Free DmaBuf fd [" + std::to_string(granted) + "] size [" +
                             hex8(c.size) + "]\n"));
    } else {
      EXPECT_LT(granted, 0);
      EXPECT_EQ(vm_calls(), 0u);  // a heap refusal makes no VM call
    }
    EXPECT_EQ(vekar_platform::live_vm_handles(), 0u);  // released on every path
    // The release logs this for a negative descriptor. Its absence shows that failures before the
    // grant do not run the release with -1.
    EXPECT_EQ(vekar_test::count_logs_containing("Invalid fd="), 0u);
  }
  // A failed creation leaves no handle: the next allocation creates one.
  EXPECT_NE(g_buffer_allocator, nullptr);
}

// A size of 0 stays 0, and the heap refuses an empty buffer, for every subsystem.
TEST(DmaAlloc, SizeZeroIsRefusedByTheHeap) {
  for (uint32_t subsys : {0u, 1u, 2u}) {
    SCOPED_TRACE(subsys);
    vekar_platform::clear_platform_calls();
    vekar_platform::log_clear();
    int32_t fd = 3;
    EXPECT_EQ(vekar_ion_alloc_ex(0, &fd, subsys), nullptr);
    EXPECT_EQ(fd, -1);
    auto allocs = calls_of(Fn::HeapAlloc);
    ASSERT_EQ(allocs.size(), 1u);
    // The zero reaches the heap as it is: the library neither rounds it up to a page nor refuses
    // it by itself.
    EXPECT_EQ(allocs[0].length, 0u);
    EXPECT_LT(allocs[0].result, 0);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ion_alloc_ex] DmabufHeapAlloc() failed, size [0x0]\n"))
        << vekar_test::dump_logs();
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ion_alloc_ex] dmbuf alloc failed, size [0x0].\n"));
    EXPECT_EQ(vm_calls(), 0u);
  }
  EXPECT_EQ(mapped_dma_buffers(), 0u);
}

// Sizes whose rounded length the release's signed 32-bit size cannot hold
// (2 GiB and up), among them those that cannot be rounded in 32 bits at all.
TEST(DmaAlloc, SizesThatCannotBeReleasedFailLikeAFailedStep) {
  // 0x7FFFF001 is the first size refused: it rounds to 0x80000000, one more than a signed 32-bit
  // size can hold. From 0xFFFFF001 on, rounding gives 2^32, which would wrap to 0 in 32 bits and
  // ask for an empty buffer.
  for (uint32_t size : {0x7FFFF001u, 0x80000000u, 0xFFFFEFFFu, 0xFFFFF000u, 0xFFFFF001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(hex(size));
    vekar_platform::clear_platform_calls();
    vekar_platform::log_clear();
    int32_t fd = 3;
    EXPECT_EQ(vekar_ion_alloc(size, &fd), nullptr);
    EXPECT_EQ(fd, -1);
    // The refusal's own message comes first, then the usual failure message.
    auto entries = vekar_platform::log_entries();
    // Exactly two entries, so no step of the allocation has logged anything before the refusal.
    ASSERT_EQ(entries.size(), 2u) << vekar_test::dump_logs();
    EXPECT_EQ(entries[0].prio, ANDROID_LOG_ERROR);
    // The size is shown as requested, not rounded, since the rounded value may not fit in 32 bits.
    EXPECT_EQ(entries[0].text, "[vekar_ion_alloc_ex] size [" + hex(size) + "] too large.\n");
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ion_alloc_ex] dmbuf alloc failed, size [" + hex(size) + "].\n"));
    EXPECT_EQ(vekar_platform::platform_call_count(Fn::HeapAlloc), 0u);
  }
}

// The largest size accepted is a buffer its release can unmap.
TEST(DmaAlloc, LargestAcceptedSizeIsReleasedWithItsMapping) {
  // The highest multiple of 4096 that fits in a signed 32-bit size, so the cast in the release
  // call keeps it positive. One byte more is the first size the test above sees refused.
  constexpr uint32_t kLargest = 0x7FFFF000u;
  int32_t fd = -7;
  void* addr = vekar_ion_alloc(kLargest, &fd);
  ASSERT_NE(addr, nullptr) << vekar_test::dump_logs();
  ASSERT_TRUE(is_open(fd));
  EXPECT_EQ(calls_of(Fn::HeapAlloc).at(0).length, kLargest);
  vekar_platform::log_clear();
  vekar_ion_free(addr, static_cast<int32_t>(kLargest), fd);
  EXPECT_FALSE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ion_free_ex] munmap() failed for fd=" + std::to_string(fd) +
                                                   ", size=" + std::to_string(kLargest) + "\n"))
      << vekar_test::dump_logs();
  EXPECT_FALSE(is_mapped(addr));
  // The last page is checked as well, because is_mapped looks at one page and a release with too
  // short a length would leave the tail mapped.
  EXPECT_FALSE(is_mapped(static_cast<char*>(addr) + kLargest - 4096));
  EXPECT_FALSE(is_open(fd));
}

// Without a place for the descriptor the call does nothing at all: no message, no platform call,
// and no allocator created on the way.
TEST(DmaAlloc, NullDescriptorPointerIsRefusedWithoutACall) {
  for (uint32_t subsys : {0u, 1u, 2u}) {
    SCOPED_TRACE(subsys);
    vekar_platform::log_clear();
    EXPECT_EQ(vekar_ion_alloc_ex(4096, nullptr, subsys), nullptr);
    EXPECT_TRUE(vekar_platform::log_entries().empty()) << vekar_test::dump_logs();
  }
  EXPECT_TRUE(vekar_platform::platform_calls().empty());
  EXPECT_EQ(g_buffer_allocator, nullptr);
}

// Several threads may find no allocator and each create one. One handle must win and the others be
// freed, while all the allocations still succeed. It is repeated because a single round may not
// hit the race.
TEST(DmaAlloc, RacingFirstAllocationsLeaveOneAllocatorHandle) {
  vekar_platform::log_set_capture(false);
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Start again from no handle; the previous round's handle is released here.
    BufferAllocator* previous = g_buffer_allocator;
    // No allocating thread runs here, as the previous round's were joined, so the shared handle
    // can be reset without a lock.
    g_buffer_allocator = nullptr;
    if (previous != nullptr) FreeDmabufHeapBufferAllocator(previous);
    ASSERT_EQ(vekar_platform::live_allocators(), 0u);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    int32_t fds[kThreads];
    void* addrs[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread reports in and then polls without a pause until it is let go. This way the
        // calls start close together instead of one after another as the threads are created.
        ++ready;
        EXPECT_TRUE(vekar_test::wait_until([&] { return go.load(); }, std::chrono::seconds(10),
                                           std::chrono::microseconds(0)));
        fds[i] = -1;
        // Subsystem 1 gives a descriptor without a mapping, so the null address expected below is
        // a success. Each thread writes its own slot, and the slots are read after the join.
        addrs[i] = vekar_ion_alloc_ex(4096, &fds[i], 1);
      });
    }
    EXPECT_TRUE(vekar_test::wait_until([&] { return ready.load() >= kThreads; }));
    go = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(addrs[i], nullptr);
      ASSERT_GE(fds[i], 0);
      vekar_ion_free_ex(nullptr, 4096, fds[i], 1);
    }
    EXPECT_NE(g_buffer_allocator, nullptr);
    EXPECT_EQ(vekar_platform::live_allocators(), 1u);  // the losers released theirs
  }
}

TEST(DmaFree, NegativeDescriptorIsReportedAfterUnmapping) {
  int32_t fd = -1;
  void* addr = vekar_ion_alloc(4096, &fd);
  ASSERT_NE(addr, nullptr);
  vekar_platform::log_clear();
  // A valid mapping with a bad descriptor: the mapping must go first, before the descriptor is
  // found to be invalid.
  vekar_ion_free_ex(addr, 4096, -1, 0);
  EXPECT_FALSE(is_mapped(addr));
  EXPECT_TRUE(is_open(fd));  // nothing closed
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[vekar_ion_free_ex] Free DmaBuf fd [-1] size [0x00001000]\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ion_free_ex] Invalid fd=-1, size=4096\n"));
  // The release was never given this descriptor, so the test closes it itself.
  close(fd);

  // A failed unmapping is reported first and the release goes on.
  ASSERT_NE(vekar_ion_alloc(4096, &fd), nullptr);
  vekar_platform::log_clear();
  // Not page-aligned, so munmap refuses it without touching any mapping.
  auto* bad = reinterpret_cast<void*>(0x1001);
  vekar_ion_free_ex(bad, 4096, -5, 0);
  auto entries = vekar_platform::log_entries();
  // In order: the line that opens the release, the failed unmapping, the invalid descriptor.
  ASSERT_EQ(entries.size(), 3u) << vekar_test::dump_logs();
  EXPECT_EQ(entries[1].text, "[vekar_ion_free_ex] munmap() failed for fd=-5, size=4096\n");
  EXPECT_EQ(entries[2].text, "[vekar_ion_free_ex] Invalid fd=-5, size=4096\n");
  // The same bad address with a real descriptor: the failed unmapping must not keep the descriptor
  // from being closed.
  vekar_ion_free_ex(bad, 4096, fd, 0);
  EXPECT_FALSE(is_open(fd));
}

TEST(DmaFree, ReleaseWaitsForTheChannelLock) {
  int32_t fd = -1;
  void* addr = vekar_ion_alloc(4096, &fd);
  ASSERT_NE(addr, nullptr);
  std::atomic<bool> released{false};
  // Taken before the thread starts, so the release is certain to find the lock held.
  std::unique_lock<vekar::mutex> held(vekar::g_ch_lock);
  vekar_platform::log_clear();
  std::thread releaser([&] {
    vekar_ion_free(addr, 4096, fd);
    released = true;
  });
  // The release has begun (its first line is logged before it locks); a
  // release that did not wait for the lock would close the descriptor now.
  const std::string begun = "[vekar_ion_free_ex] Free DmaBuf fd [" + std::to_string(fd) + "] size [0x00001000]\n";
  EXPECT_TRUE(vekar_test::wait_until([&] { return !vekar_test::find_logs(kTag, begun).empty(); }));
  // Here the wait is meant to run out: the descriptor has to stay open for the whole 500 ms. On a
  // slow machine this can miss a release that ignores the lock, but it cannot fail one that waits.
  EXPECT_FALSE(vekar_test::wait_until([&] { return !is_open(fd); }, milliseconds(500)));
  EXPECT_FALSE(released.load());
  held.unlock();
  releaser.join();
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(is_open(fd));
}

TEST(DmaSync, StartAndEndReachTheKernelAndBalance) {
  int32_t fd = -1;
  void* addr = vekar_ion_alloc(4096, &fd);
  ASSERT_NE(addr, nullptr);
  // Drops the commands logged so far, so that entries 0 and 1 below are this test's start and end.
  emu::clear_command_log();
  EXPECT_EQ(vekar_sync_start(fd), 0);
  EXPECT_EQ(emu::dma_sync_counts(fd).open, 1u);
  EXPECT_FALSE(emu::dma_sync_balanced());
  EXPECT_EQ(vekar_sync_end(fd), 0);
  auto counts = emu::dma_sync_counts(fd);
  EXPECT_EQ(counts.starts, 1u);
  EXPECT_EQ(counts.ends, 1u);
  EXPECT_EQ(counts.open, 0u);
  EXPECT_TRUE(emu::dma_sync_balanced());
  auto log = emu::command_log(kSync);
  ASSERT_EQ(log.size(), 2u);
  // The flags of the kernel's sync interface: read 1 and write 2 make 3 for the start, and the end
  // adds 4, giving 7. They are 64 bits wide, so the payload is compared as eight bytes in the
  // machine's byte order.
  const uint64_t start_flags = 3, end_flags = 7;
  EXPECT_EQ(log[0].device, emu::Device::DmaBuf);
  EXPECT_EQ(log[0].payload, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&start_flags),
                                                 reinterpret_cast<const uint8_t*>(&start_flags) + 8));
  EXPECT_EQ(log[1].payload, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&end_flags),
                                                 reinterpret_cast<const uint8_t*>(&end_flags) + 8));

  // An end without a start shows as unbalanced.
  EXPECT_EQ(vekar_sync_end(fd), 0);
  // The end itself succeeds, so a caller gets no sign of the imbalance; only the emulator's counts
  // show it.
  EXPECT_EQ(emu::dma_sync_counts(fd).unmatched_ends, 1u);
  EXPECT_FALSE(emu::dma_sync_balanced());
  vekar_ion_free(addr, 4096, fd);
}

TEST(DmaSync, AnyFailureIsMinusEfault) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int32_t fd = -1;
  void* addr = vekar_ion_alloc(4096, &fd);
  ASSERT_NE(addr, nullptr);
  struct Case {
    int fd;
    int injected;  // errno the kernel is made to answer, or 0
  };
  // Two descriptors that fail by themselves, a pipe and -1, then a real buffer on which the
  // emulator injects the error.
  const Case cases[] = {{pipe_fds[0], 0}, {-1, 0}, {fd, EIO}, {fd, EINTR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fd " << c.fd << " errno " << c.injected);
    // Two failures, one for the start and one for the end. The EINTR row also shows that neither
    // call retries: a retry in the start would use up both, and the end would then succeed.
    if (c.injected != 0) emu::fail_next(kSync, 2, c.injected);
    EXPECT_EQ(vekar_sync_start(c.fd), -EFAULT);
    EXPECT_EQ(vekar_sync_end(c.fd), -EFAULT);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                       "[vekar_sync_start] Failed DMA_BUF_IOCTL_SYNC START, fd [" + std::to_string(c.fd) + "] ret [-1]\n"));
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                       "[vekar_sync_end] Failed DMA_BUF_IOCTL_SYNC END, fd [" + std::to_string(c.fd) + "] ret [-1]\n"));
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  vekar_ion_free(addr, 4096, fd);
}

TEST(DmaInfoTable, IonTableIsCopiedEntryByEntry) {
  vekar_ion_info_table ion{};
  ion.info[0] = {7, 4};
  ion.info[1] = {-1, 0};
  ion.info[2] = {-1, 0};
  // An offset with all 32 bits set, which has to arrive without being narrowed or clamped.
  ion.info[3] = {900, 0xFFFFFFFFu};
  vekar_dma_info_table dma;
  // Filled with a pattern no entry contains, so that a field the conversion leaves out shows up.
  // In a zeroed table, a skipped offset of 0 would pass unnoticed.
  memset(&dma, 0xA5, sizeof(dma));
  ion_to_dma_info_table(&ion, &dma);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dma.info[i].fd, ion.info[i].fd) << i;
    EXPECT_EQ(dma.info[i].offset, ion.info[i].offset) << i;
  }
}

}  // namespace
