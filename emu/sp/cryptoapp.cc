// The SP's system service on "cryptoapp": health checks, system parameters
// and system data (what each identifier means: emu/control.h).
//
// Requests and replies are 32-bit little-endian words; word 0 of a request is
// the command, word 0 of a reply the SP error code (the system-data read: the
// status word). Every reply has its command's size, refusals included.
#include <string.h>

#include "sp/app_messages.h"
#include "sp/apps.h"
#include "sp/sp_kernel.h"
#include "sp/storage.h"

namespace emu {
namespace {

constexpr uint32_t kHealthCheck = 1000, kSysparamRead = 1001, kSysparamWrite = 1002, kSysdataRead = 1003,
                   kSysdataWrite = 1004;
constexpr size_t kHealthReplySize = 64, kSysparamReadReplySize = 8, kSysdataReadReplySize = 260,
                 kWriteReplySize = 4;
// Minimum sizes: longer requests are accepted. Each covers the highest word its handler reads,
// which is why the handlers dereference word_at unchecked after the size test; 24 bytes, for
// example, hold words 0 to 5, and sysdata_read reads word 5.
constexpr size_t kHealthRequestSize = 8, kSysparamRequestSize = 16, kSysdataReadRequestSize = 24,
                 kSysdataWriteRequestSize = 268;
constexpr uint32_t kChecks = 6;
constexpr size_t kMaxChunk = 256;

bool writable_sysparam(uint32_t id) { return id >= kSysparamWritableFirst && id <= kSysparamWritableLast; }
bool writable_sysdata(uint32_t id) { return id >= kSysdataWritableFirst && id <= kSysdataWritableLast; }

SpMessage health_check(State& s, const SpMessage& req) REQUIRES(s.mu) {
  if (req.payload.size() < kHealthRequestSize) return reply_with(kHealthReplySize, as_word(kSpErrorBadRequest));
  const uint32_t check = *word_at(req, 1);
  if (check >= kChecks) return reply_with(kHealthReplySize, as_word(kSpErrorBadRequest));
  SpMessage reply = reply_with(kHealthReplySize, 0);
  put_word(reply, 1, check);
  put_word(reply, 2, static_cast<uint32_t>(s.sp->boot_count));
  if (check == 5) put_word(reply, 15, (stored_iar_state(s) & 0xFF) << 16 | kHealthCheck5LowBits);
  return reply;
}

}  // namespace

int32_t read_sysparam(State& s, uint32_t id, uint32_t arg1, uint32_t* value) {
  switch (id) {
    case kSysparamFirmwareVersion:
      *value = kSpFirmwareVersion;
      return 0;
    case kSysparamBootCount:
      *value = static_cast<uint32_t>(s.sp->boot_count);
      return 0;
    case kSysparamIarState:
      *value = stored_iar_state(s);
      return 0;
    case kSysparamAppLoaded:
      *value = 1;
      return is_app_loaded(s, arg1) ? 0 : kSpErrorUnknownId;
    default:
      if (!writable_sysparam(id)) return kSpErrorUnknownId;
      *value = stored_sysparam(s, id).value_or(0);
      return 0;
  }
}

namespace {

SpMessage sysparam_read(State& s, const SpMessage& req) REQUIRES(s.mu) {
  if (req.payload.size() < kSysparamRequestSize) {
    return reply_with(kSysparamReadReplySize, as_word(kSpErrorBadRequest));
  }
  uint32_t value = 0;
  const int32_t code = read_sysparam(s, *word_at(req, 1), *word_at(req, 2), &value);
  SpMessage reply = reply_with(kSysparamReadReplySize, as_word(code));
  if (code == 0) put_word(reply, 1, value);
  return reply;
}

// The value to write travels in argument 1.
SpMessage sysparam_write(State& s, const SpMessage& req) REQUIRES(s.mu) {
  if (req.payload.size() < kSysparamRequestSize) return reply_with(kWriteReplySize, as_word(kSpErrorBadRequest));
  const uint32_t id = *word_at(req, 1);
  int32_t code = 0;
  if (id == kSysparamFirmwareVersion || id == kSysparamBootCount || id == kSysparamIarState ||
      id == kSysparamAppLoaded) {
    code = kSpErrorReadOnly;
  } else if (!writable_sysparam(id)) {
    code = kSpErrorUnknownId;
  } else if (store_sysparam(s, id, *word_at(req, 2)) != 0) {
    code = kSpErrorStorage;
  }
  return reply_with(kWriteReplySize, as_word(code));
}

SpMessage sysdata_read(State& s, const SpMessage& req) REQUIRES(s.mu) {
  auto refuse = [](int32_t code) { return reply_with(kSysdataReadReplySize, as_word(code)); };
  if (req.payload.size() < kSysdataReadRequestSize) return refuse(kSpErrorBadRequest);
  const uint32_t id = *word_at(req, 1), offset = *word_at(req, 4), size = *word_at(req, 5);
  std::optional<std::vector<uint8_t>> item = builtin_sysdata(id);
  if (!item) item = stored_sysdata(s, id);
  if (!item) return refuse(kSpErrorUnknownId);
  if (size == 0 || size > kMaxChunk || offset > item->size() || size > item->size() - offset) {
    return refuse(kSpErrorBadRequest);
  }
  SpMessage reply = reply_with(kSysdataReadReplySize, kSysdataReadOk);
  memcpy(reply.payload.data() + 4, item->data() + offset, size);
  return reply;
}

SpMessage sysdata_write(State& s, const SpMessage& req) REQUIRES(s.mu) {
  if (req.payload.size() < kSysdataWriteRequestSize) return reply_with(kWriteReplySize, as_word(kSpErrorBadRequest));
  const uint32_t id = *word_at(req, 1), size = *word_at(req, 2);
  int32_t code = 0;
  if (builtin_sysdata(id)) {
    code = kSpErrorReadOnly;
  } else if (!writable_sysdata(id)) {
    code = kSpErrorUnknownId;
  } else if (size > kMaxChunk) {
    code = kSpErrorBadRequest;
  } else {
    const uint8_t* data = req.payload.data() + 12;
    if (store_sysdata(s, id, std::vector<uint8_t>(data, data + size)) != 0) code = kSpErrorStorage;
  }
  return reply_with(kWriteReplySize, as_word(code));
}

}  // namespace

std::optional<std::vector<uint8_t>> builtin_sysdata(uint32_t id) {
  switch (id) {
    case kSysdataDeviceCertificate: {
      std::vector<uint8_t> cert(kDeviceCertificateSize);
      // A fixed pattern, the same at every read, kept to the low 8 bits: the bytes start 7, 38,
      // 69, and byte 9 is 286 - 256 = 30.
      for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 31 + 7);
      return cert;
    }
    case kSysdataChipId: {
      static constexpr char kChipId[] = "VEKAR-EMU-CHIP01";
      // Copies the 16 characters without the string's terminating zero.
      return std::vector<uint8_t>(kChipId, kChipId + 16);
    }
    default:
      return std::nullopt;
  }
}

std::optional<SpMessage> cryptoapp_app(State& s, const SpMessage& request) {
  // A request too short for word 0 counts as command 0, which matches no case and gets the 4-byte
  // unsupported reply.
  switch (word_at(request, 0).value_or(0)) {
    case kHealthCheck: return health_check(s, request);
    case kSysparamRead: return sysparam_read(s, request);
    case kSysparamWrite: return sysparam_write(s, request);
    case kSysdataRead: return sysdata_read(s, request);
    case kSysdataWrite: return sysdata_write(s, request);
    default: return reply_with(kWriteReplySize, as_word(kSpErrorUnsupported));
  }
}

}  // namespace emu
