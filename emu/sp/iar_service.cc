// The SP's IAR service on "sp_nvm": INIT, SET_BUF, CALC_CMAC, ACTIVATE and
// GET_STATUS, every reply one 4-byte status word (the refusals are listed in
// emu/model.h). CALC_CMAC computes a CMAC only for a hash segment that
// carries the vendor's signature (sp/image_auth.h): it has the hash segments
// alone, so their signatures are all it can check; the segments themselves
// are checked when the image is loaded. The SP's IAR state lives in its storage; the announced
// buffer is held until the next restart. CALC_CMAC calculates its CMACs
// without the state lock.
#include "sp/iar_service.h"

#include <string.h>

#include <memory>
#include <span>
#include <utility>

#include "interface/sp_interface.h"
#include "sp/app_messages.h"
#include "sp/apps.h"
#include "sp/image_auth.h"
#include "sp/image_cmac.h"
#include "sp/storage.h"

namespace emu {
namespace {

constexpr uint32_t kInit = 0x49415249;
constexpr uint32_t kSetBuf = 0x49415242;
constexpr uint32_t kCalcCmac = 0x49415243;
constexpr uint32_t kActivate = 0x49415241;
constexpr uint32_t kGetStatus = 0x49415250;

constexpr uint32_t kStateDisabled = 0;
constexpr uint32_t kStateInitialized = 1;
constexpr uint32_t kStateActivated = 3;

constexpr size_t kBufSize = 0x16000;
constexpr uint32_t kBufMagic = 0x49415200;
constexpr size_t kHeaderSize = 52;
constexpr size_t kDataSize = kBufSize - kHeaderSize;
constexpr uint32_t kMaxSegments = 11;
constexpr size_t kCmacSize = 16;

SpMessage status(uint32_t word) { return reply_with(4, word); }

uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The announced buffer, while it is still held (until the next restart).
DmaRegion* announced_buffer(State& s) REQUIRES(s.mu) {
  IarServiceState& iar = s.sp->iar;
  if (!iar.buffer || iar.buffer_boot != s.sp->boot_count) {
    iar.buffer.reset();
    return nullptr;
  }
  return iar.buffer.get();
}

// Whether a lock of the buffer to "sp_nvm" is held.
bool locked_to_sp_nvm(const State& s, const DmaRegion& region) REQUIRES(s.mu) { return buffer_locked_to(s, region, kSpNvmChannel); }

bool cpu_owns(const State& s, const DmaRegion& region) REQUIRES(s.mu) { return cpu_access_open(s, region); }

uint32_t init(State& s) REQUIRES(s.mu) {
  if (stored_iar_state(s) != kStateDisabled) return kIarStatusWrongState;
  if (store_iar_state(s, kStateInitialized) != 0) return kIarStatusStorage;
  s.sp->iar.cmacs_done = false;
  return kIarStatusSuccess;
}

uint32_t set_buf(State& s, const SpMessage& req) REQUIRES(s.mu) {
  const uint32_t state = stored_iar_state(s);
  if (state != kStateInitialized && state != kStateActivated) return kIarStatusWrongState;
  if (req.payload.size() != 16 || !req.has_dma_table) return kIarStatusBadBuffer;
  const DmaRef& ref = req.dma_table[0];
  if (!ref.memory || ref.offset != 4 || ref.memory->size != kBufSize) return kIarStatusBadBuffer;
  if (load_le32(req.payload.data() + 12) != kBufSize) return kIarStatusBadBuffer;
  if (!locked_to_sp_nvm(s, *ref.memory)) return kIarStatusBadBuffer;
  s.sp->iar.buffer = ref.memory;
  s.sp->iar.buffer_boot = s.sp->boot_count;
  return kIarStatusSuccess;
}

uint32_t calc_cmac(State& s) REQUIRES(s.mu) {
  const uint32_t state = stored_iar_state(s);
  if (state != kStateInitialized && state != kStateActivated) return kIarStatusWrongState;
  DmaRegion* buf = announced_buffer(s);
  if (buf == nullptr) return kIarStatusNoBuffer;
  if (cpu_owns(s, *buf)) return kIarStatusCpuOwnsBuffer;
  uint8_t* b = buf->data;
  const uint32_t n = load_le32(b + 4);
  if (load_le32(b) != kBufMagic || n == 0 || n > kMaxSegments) return kIarStatusBadSegments;
  uint64_t end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t size = load_le32(b + 8 + 4 * i);
    if (size == 0) return kIarStatusBadSegments;
    end += size;
  }
  if (end + kCmacSize * n > kDataSize) return kIarStatusBadSegments;
  const std::optional<uint32_t> skip = std::exchange(s.sp->iar.skip_cmac_slot, std::nullopt);
  // The CMACs without the state lock: the buffer's handle keeps its mapping
  // should a restart let go of it meanwhile.
  const std::shared_ptr<DmaRegion> held = s.sp->iar.buffer;
  const DeviceKey key = s.sp->device_key;
  const std::optional<VendorKey> vendor_key = s.sp->vendor_key;
  const bool same_boot = run_unlocked(s, [&] {
    uint64_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t size = load_le32(b + 8 + 4 * i);
      const uint8_t* seg = b + kHeaderSize + at;
      at += size;
      if (skip && *skip == i) continue;
      // The SP vouches only for a segment its vendor signed: no CMAC (zeros)
      // for another, whatever the slot held.
      const std::span<const uint8_t> bytes(seg, size);
      const Cmac cmac = hash_segment_is_signed(vendor_key, bytes) ? aes_cmac(key, bytes) : Cmac{};
      memcpy(b + kHeaderSize + end + kCmacSize * i, cmac.data(), kCmacSize);
    }
  });
  // A restart meanwhile: the request died with the boot (its reply is
  // dropped), and activation still waits for CMACs.
  if (same_boot && state == kStateInitialized && stored_iar_state(s) == kStateInitialized) {
    s.sp->iar.cmacs_done = true;
  }
  return kIarStatusSuccess;
}

uint32_t activate(State& s) REQUIRES(s.mu) {
  if (stored_iar_state(s) != kStateInitialized || !s.sp->iar.cmacs_done) return kIarStatusWrongState;
  if (store_iar_state(s, kStateActivated) != 0) return kIarStatusStorage;
  return kIarStatusSuccess;
}

// The next scripted change of this command's reply, if any.
std::optional<ReplyOverride> take_change(State& s, uint32_t cmd) REQUIRES(s.mu) {
  auto& q = s.sp->iar.reply_changes[cmd];
  if (q.empty()) return std::nullopt;
  ReplyOverride c = q.front();
  q.pop_front();
  return c;
}

}  // namespace

std::optional<SpMessage> iar_service_request(State& s, const SpMessage& request) {
  const std::optional<uint32_t> cmd = word_at(request, 0);
  if (!cmd) return status(kIarStatusUnknownCommand);
  uint32_t word = kIarStatusUnknownCommand;
  const bool four_bytes = request.payload.size() == 4;
  switch (*cmd) {
    case kInit:
      word = four_bytes ? init(s) : kIarStatusUnknownCommand;
      break;
    case kSetBuf:
      word = set_buf(s, request);
      break;
    case kCalcCmac:
      word = four_bytes ? calc_cmac(s) : kIarStatusUnknownCommand;
      break;
    case kActivate:
      word = four_bytes ? activate(s) : kIarStatusUnknownCommand;
      break;
    case kGetStatus:
      word = four_bytes ? (stored_iar_state(s) & 0xFF) << 16 | kIarStatusSuccess : kIarStatusUnknownCommand;
      break;
    default:
      break;
  }
  SpMessage reply = status(word);
  if (std::optional<ReplyOverride> change = take_change(s, *cmd)) {
    if (change->no_reply) return std::nullopt;
    if (change->word0) put_word(reply, 0, *change->word0);
    if (change->size) reply.payload.resize(*change->size);
  }
  return reply;
}

}  // namespace emu
