// DMA buffers: an allocation from one of the heaps, and a round trip:
// allocate a buffer shared with the SP, fill it, lock it to a channel, send a
// modified message that refers to it, read the buffer back, and unlock and
// release it.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "registration.h"
#include "vekar.h"

namespace {

using vekarctl::put;

// Bounds the wait for the app's answer in dma_echo, which has no option to change it.
constexpr uint32_t kTimeoutMs = 5000;
constexpr uint32_t kMagic = 0x45414D44;  // 'DMAE'
// The table entry in dma_echo names the buffer field by this number, not by the member, so it has
// to equal the member's real offset: two 4-byte words come before it, which makes 8.
constexpr uint32_t kBufferFieldOffset = 8;
constexpr size_t kShownBytes = 32;

// The request: a magic word, the buffer's size and the 64-bit field that
// refers to the buffer (its address in this process, as the loaders send it).
struct __attribute__((packed)) DmaRequest {
  uint32_t magic;
  uint32_t size;
  uint64_t buffer;
};
// Both asserts stop the build if a change to the struct moves the buffer field or alters the total
// of 4 + 4 + 8 = 16 bytes.
static_assert(sizeof(DmaRequest) == 16, "request layout");
static_assert(offsetof(DmaRequest, buffer) == kBufferFieldOffset, "the buffer field's offset");

// The expected byte at index i, so the check after the exchange needs no second copy of the
// buffer. The cast wraps at 256: index 0 gives 1, index 1 gives 8, index 36 gives 253 and index 37
// gives 260 - 256 = 4. As 7 is odd, the sequence repeats only after 256 bytes.
uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 1); }

// dma-echo SIZE [--channel CHANNEL]
int dma_echo(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string ch_name = "sp_echo";
  // take_option leaves ch_name untouched when --channel is absent, which is how the default set
  // above survives.
  if (!vekarctl::take_option(&args, "--channel", &ch_name)) return vekarctl::kUsageError;
  uint32_t size = 0;
  if (args.size() != 1 || !vekarctl::u32_arg(args[0], &size)) return vekarctl::kUsageError;
  if (size == 0) return vekarctl::bad_usage("SIZE must be at least 1");
  if (!vekarctl::channel_arg(ch_name)) return vekarctl::kUsageError;
  put("channel", ch_name);
  put("size", size);

  int32_t fd = -1;
  auto* buf = static_cast<uint8_t*>(vekar_ion_alloc(size, &fd));
  // When there is no buffer, fd is passed on as the code to report.
  if (buf == nullptr) return vekarctl::refused("dma-echo", "vekar_ion_alloc", fd, "no DMA buffer allocated");
  put("fd", fd);
  // From here on there is no early return. Each step runs only while status is kOk, and locked and
  // client record what was set up, so that the clean-up at the end undoes exactly that.
  int status = vekarctl::kOk;
  bool locked = false;
  vekar_client* client = nullptr;
  // The fill happens between the start and end calls, and not at all if the start fails. The
  // read-back further down is bracketed in the same way.
  int rc = vekar_sync_start(fd);
  if (rc == 0) {
    for (size_t i = 0; i < size; ++i) buf[i] = pattern(i);
    rc = vekar_sync_end(fd);
  }
  if (rc != 0) status = vekarctl::fail("dma-echo", "vekar_sync_start", rc);
  if (status == vekarctl::kOk) {
    rc = vekar_lock_ion_buffer(ch_name.c_str(), fd);
    // Any rc that is not negative counts as locked, whereas the sync calls above succeed only with
    // 0.
    locked = rc >= 0;
    if (!locked) status = vekarctl::fail("dma-echo", "vekar_lock_ion_buffer", rc);
  }
  if (status == vekarctl::kOk) {
    client = vekarctl::register_client("dma-echo", ch_name, nullptr);
    if (client == nullptr) status = vekarctl::kFailed;
  }
  if (status == vekarctl::kOk) {
    // The table in its older form, converted as callers of that form do.
    vekar_ion_info_table ion_table;
    for (auto& entry : ion_table.info) entry = {-1, 0};
    // The loop above gave every entry descriptor -1, which no open file can have. This one then
    // ties the buffer to offset 8 of the request.
    ion_table.info[0] = {fd, kBufferFieldOffset};
    vekar_dma_info_table table;
    ion_to_dma_info_table(&ion_table, &table);
    const DmaRequest req{kMagic, size, reinterpret_cast<uintptr_t>(buf)};
    uint8_t resp[VEKAR_MAX_MSG_SIZE];
    rc = vekar_client_send_modified_command(client, &req, sizeof(req), resp, sizeof(resp), &table, kTimeoutMs);
    if (rc < 0) {
      status = vekarctl::fail("dma-echo", "vekar_client_send_modified_command", rc);
    } else {
      // The length is compared first, so memcmp looks at resp only when all 16 bytes were
      // received. A response that differs is reported through echoed and leaves status at kOk.
      const bool echoed = static_cast<size_t>(rc) == sizeof(req) && memcmp(resp, &req, sizeof(req)) == 0;
      vekarctl::put_hex("response", resp, static_cast<size_t>(rc));
      put("echoed", echoed);
      vekarctl::say("response %s (%s)\n", vekarctl::hex_of(resp, static_cast<size_t>(rc)).c_str(),
                    echoed ? "the request echoed" : "not the request");
    }
  }
  if (status == vekarctl::kOk) {
    rc = vekar_sync_start(fd);
    if (rc != 0) {
      status = vekarctl::fail("dma-echo", "vekar_sync_start", rc);
    } else {
      size_t changed = 0;
      // Each comparison adds 0 or 1. For a 40-byte buffer in which the app altered two bytes,
      // changed is 2 while shown is capped at 32, and the text line marks the cut with "...".
      for (size_t i = 0; i < size; ++i) changed += buf[i] != pattern(i);
      const size_t shown = size < kShownBytes ? size : kShownBytes;
      vekarctl::put_hex("buffer", buf, shown);
      put("changed", static_cast<uint32_t>(changed));
      vekarctl::say("buffer %s%s (%zu of %u bytes changed)\n", vekarctl::hex_of(buf, shown).c_str(),
                    shown < size ? "..." : "", changed, size);
      vekar_sync_end(fd);
    }
  }
  // Taken down in the reverse order of the set-up: the client, then the lock, then the buffer
  // itself, which must outlast both.
  if (client != nullptr) vekar_unregister_client(client);
  if (locked) {
    rc = vekar_unlock_ion_buffer(ch_name.c_str(), fd);
    // An unlock failure is reported only if nothing failed before it, so the first failure stays
    // the one that decides the exit status.
    if (rc < 0 && status == vekarctl::kOk) status = vekarctl::fail("dma-echo", "vekar_unlock_ion_buffer", rc);
  }
  vekar_ion_free(buf, static_cast<int32_t>(size), fd);
  if (status == vekarctl::kOk) vekarctl::say("DMA buffer of %u bytes unlocked and released\n", size);
  return status;
}

// dma-alloc SIZE [--subsys N]
int dma_alloc(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  uint32_t subsys = 0;
  if (!vekarctl::take_u32_option(&args, "--subsys", &subsys)) return vekarctl::kUsageError;
  uint32_t size = 0;
  if (args.size() != 1 || !vekarctl::u32_arg(args[0], &size)) return vekarctl::kUsageError;
  put("size", size);
  put("subsys", subsys);
  int32_t fd = -1;
  void* buf = vekar_ion_alloc_ex(size, &fd, subsys);
  const bool mapped = buf != nullptr;
  // Success is judged by the descriptor and not by buf, because a buffer from a secure heap has a
  // descriptor but no mapping, and a null buf is then expected.
  if (fd < 0) return vekarctl::refused("dma-alloc", "vekar_ion_alloc_ex", fd, "no DMA buffer allocated");
  put("fd", fd);
  put("mapped", mapped);
  // The last argument is the reverse of mapped: 0 when buf points to a mapping, 1 when buf is null
  // and just the descriptor is to be released.
  vekar_ion_free_ex(buf, static_cast<int32_t>(size), fd, mapped ? 0 : 1);
  vekarctl::say("DMA buffer of %u bytes from heap %u: descriptor %d, %s; released\n", size, subsys, fd,
                mapped ? "mapped" : "not mapped (secure heap)");
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

// The help repeats values set in the code above: the default channel sp_echo and the 32 bytes of
// kShownBytes.
std::vector<Command> dma_commands() {
  return {
      {"dma-echo", "SIZE [--channel CHANNEL]",
       "allocate a DMA buffer of SIZE bytes, fill it, lock it to CHANNEL (default sp_echo), send a modified "
       "message referring to it, read it back, unlock and release it",
       "channel; size; fd; response (hex); echoed (bool: the response is the request); buffer (hex, its "
       "first 32 bytes after the exchange); changed (bytes that differ from what was written)",
       dma_echo},
      {"dma-alloc", "SIZE [--subsys N]",
       "allocate a DMA buffer of SIZE bytes (subsys 0: shared with the SP and mapped, the default; 1 and 2: "
       "the secure heaps, not mapped) and release it",
       "size; subsys; fd; mapped (bool)", dma_alloc},
  };
}

}  // namespace vekarctl
