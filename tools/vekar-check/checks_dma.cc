// DMA buffers: the shared heap's buffer on its whole way (allocation, CPU
// access, lock, a modified message that refers to it, unlock, release), the
// two secure heaps, and a lock of a descriptor that is no DMA buffer.
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <vekar_base/unique_fd.h>

#include "check.h"
#include "driver.h"

namespace vekar_check {
namespace {

// Takes buffers from the shared and the secure heaps and tries how the driver locks them and
// passes them on. The shared buffer is filled with a pattern, locked to the echo channel, referred
// to in a message, unlocked and compared, in that order, and its wrapper object frees it last. The
// other two checks send no message: one expects descriptors without mappings, the other a refused
// lock. All three undo what they took before they return.
constexpr uint32_t kBoundMs = 20000;
// Well below the check's own bound of 20000, so that an unanswered message can be reported and the
// buffer unlocked in the time left.
constexpr uint32_t kTimeoutMs = 5000;
constexpr uint32_t kBufferSize = 16384;
// In little-endian memory the bytes are 56 43 48 4B, which read V, C, H, K.
constexpr uint32_t kMagic = 0x4B484356;  // 'VCHK'
constexpr uint32_t kBufferFieldOffset = 8;

// The request: a magic word, the buffer's size and the field that refers to
// the buffer (its address in this process, as the app loaders send it).
struct __attribute__((packed)) DmaRequest {
  uint32_t magic;
  uint32_t size;
  uint64_t buffer;
};
// The offset goes to the driver in the info table, so a change of the layout has to stop the build
// rather than point it at other bytes.
static_assert(sizeof(DmaRequest) == 16);
static_assert(offsetof(DmaRequest, buffer) == kBufferFieldOffset);

// Wraps at 256: pattern(0) is 3, pattern(1) is 32 and pattern(9) is 264 - 256 = 8. As 29 is odd,
// 256 bytes in a row all differ.
uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 29 + 3); }

// A mapped buffer of the shared heap, released when it goes.
class SharedBuffer {
 public:
  // The members have their initial values before the body runs, so fd_ is -1 when the allocation
  // gets its address.
  explicit SharedBuffer(uint32_t size) : size_(size) { data_ = static_cast<uint8_t*>(vekar_ion_alloc_ex(size, &fd_, 0)); }
  ~SharedBuffer() {
    if (data_ != nullptr) vekar_ion_free_ex(data_, static_cast<int32_t>(size_), fd_, 0);
  }
  // A copy would free the same mapping and descriptor a second time.
  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;
  uint8_t* data() const { return data_; }
  int32_t fd() const { return fd_; }

 private:
  uint32_t size_;
  int32_t fd_ = -1;
  uint8_t* data_ = nullptr;
};

// Returns the first problem, or "" when every step held. buf outlives the whole function body, so
// the release comes after the unlock.
std::string shared_problem(const std::string& channel) {
  SharedBuffer buf(kBufferSize);
  if (buf.data() == nullptr) return "no buffer of the shared heap could be allocated (descriptor " + std::to_string(buf.fd()) + ")";
  if (int rc = vekar_sync_start(buf.fd()); rc != 0) return "the CPU access to the buffer could not begin: " + errno_name(rc);
  for (size_t i = 0; i < kBufferSize; ++i) buf.data()[i] = pattern(i);
  if (int rc = vekar_sync_end(buf.fd()); rc != 0) return "the CPU access to the buffer could not end: " + errno_name(rc);
  if (int rc = vekar_lock_ion_buffer(channel.c_str(), buf.fd()); rc < 0) {
    return "locking the buffer to " + channel + " failed with " + errno_name(rc);
  }
  // The buffer is locked from here on: problems are kept instead of returned, so that the unlock
  // below is reached on every path.
  std::string problem;
  {
    // The inner block ends the client's life before the buffer is unlocked.
    Client client(channel);
    if (!client.ok()) {
      problem = no_client(channel);
    } else {
      vekar_dma_info_table table;
      // Unused entries are marked with descriptor -1; entry 0 alone names a buffer and the offset
      // 8 of its field.
      for (auto& entry : table.info) entry = {-1, 0};
      table.info[0] = {buf.fd(), kBufferFieldOffset};
      const DmaRequest req{kMagic, kBufferSize, reinterpret_cast<uintptr_t>(buf.data())};
      uint8_t resp[VEKAR_MAX_MSG_SIZE];
      const int rc =
          vekar_client_send_modified_command(client.get(), &req, sizeof(req), resp, sizeof(resp), &table, kTimeoutMs);
      if (rc < 0) {
        problem = "the modified message failed with " + errno_name(rc);
      } else if (static_cast<size_t>(rc) != sizeof(req) || memcmp(resp, &req, sizeof(req)) != 0) {
        problem = "the modified message was answered with " + std::to_string(rc) + " bytes that are not the request";
      }
    }
  }
  // An unlock that fails is reported if nothing failed earlier; otherwise the first cause stands.
  if (int rc = vekar_unlock_ion_buffer(channel.c_str(), buf.fd()); rc < 0 && problem.empty()) {
    problem = "unlocking the buffer failed with " + errno_name(rc);
  }
  if (!problem.empty()) return problem;
  if (int rc = vekar_sync_start(buf.fd()); rc != 0) return "the CPU access after the exchange could not begin: " + errno_name(rc);
  size_t changed = 0;
  // The reply covers just the 16 bytes of the request, so the buffer's content needs a comparison
  // of its own.
  for (size_t i = 0; i < kBufferSize; ++i) changed += buf.data()[i] != pattern(i);
  vekar_sync_end(buf.fd());
  if (changed != 0) return std::to_string(changed) + " bytes of the buffer changed in an echo exchange";
  return "";
}

Outcome shared_buffer(const Options& o) {
  if (std::string p = shared_problem(o.echo_channel); !p.empty()) return fail(p);
  // The size is written out here and has to follow kBufferSize.
  return pass("16384 bytes locked to " + o.echo_channel + ", sent by reference, echoed, unlocked and released");
}

Outcome secure_heaps(const Options&) {
  for (uint32_t subsys : {1u, 2u}) {
    // Starts at -1, so that an allocation that leaves it untouched is taken as failed below.
    int32_t fd = -1;
    // Here a null mapping is the good result, and the descriptor tells whether there is a buffer.
    void* mapping = vekar_ion_alloc_ex(kBufferSize, &fd, subsys);
    if (mapping != nullptr) {
      vekar_ion_free_ex(mapping, static_cast<int32_t>(kBufferSize), fd, 0);
      return fail("the secure heap " + std::to_string(subsys) + " gave a mapping");
    }
    if (fd < 0) return fail("no buffer of the secure heap " + std::to_string(subsys) + " could be allocated");
    vekar_ion_free_ex(nullptr, static_cast<int32_t>(kBufferSize), fd, 1);
  }
  return pass("heaps 1 and 2 each gave a descriptor without a mapping");
}

Outcome lock_not_dma(const Options& o) {
  int fds[2];
  // A pipe's end is a valid open descriptor, so a refusal cannot be put down to a closed one.
  if (pipe(fds) != 0) return fail(std::string("no pipe: ") + strerror(errno));
  vekar::unique_fd read_end(fds[0]);
  vekar::unique_fd write_end(fds[1]);
  const int rc = vekar_lock_ion_buffer(o.echo_channel.c_str(), read_end.get());
  if (rc >= 0) {
    // A lock that was wrongly accepted is undone before the failure is returned.
    vekar_unlock_ion_buffer(o.echo_channel.c_str(), read_end.get());
    return fail("the lock of a pipe's descriptor was accepted");
  }
  return pass("the lock of a pipe's descriptor was refused with " + errno_name(rc));
}

VEKAR_CHECK("dma", "shared-buffer",
            "a buffer of the shared heap is locked to the echo channel, sent by reference in a modified message, "
            "unlocked and released, and comes back unchanged",
            kBoundMs, kNeedsNodes | kNeedsLink | kNeedsEcho, Destructive::No, shared_buffer);
VEKAR_CHECK("dma", "secure-heaps", "the two secure heaps give buffers as descriptors without a mapping", kBoundMs,
            kNeedsNothing, Destructive::No, secure_heaps);
// The echo channel serves as a name for the lock and no message is sent, so neither link nor echo
// app is needed.
VEKAR_CHECK("dma", "lock-not-dma", "a lock of a descriptor that is not a DMA buffer is refused", kBoundMs,
            kNeedsNodes, Destructive::No, lock_not_dma);

}  // namespace
}  // namespace vekar_check
