// The SP kernel's load command 0x4C4F4144: loads an app from the DMA buffer
// that entry 0 of the request's DMA table names.
//
// Request (52 bytes, little-endian): command, image size, the buffer's
// address in the loading process (entry 0 of the DMA table points at it,
// offset 8), the app's channel name (16 bytes, terminated), the buffer size
// the loader allocated, and the CMAC the loader's IAR database holds for the
// image. Reply (always 20 bytes): an error code, then the SP's CMAC of the
// image (AES-128-CMAC with the device key over its hash segment; zero when
// the image has none or is not authentic), whatever the outcome.
//
// The checks, in order, and their codes (emu/control.h): a malformed request
// or sizes that do not fit the buffer (kSpErrorBadRequest); a buffer not
// locked to "sp_kernel" (kSpLoadNotLocked); CPU access to the buffer still
// open (kSpLoadCpuAccessOpen); an image that is no 32-bit little-endian ARM
// ELF (kSpLoadNotArmElf); an image that is not authentic: not signed with
// the vendor key, or a segment other than its hash segment lists
// (sp/image_auth.h; kSpLoadNotAuthentic); the SP at end of life, IAR state 7
// (kSpLoadEndOfLife); the app loaded already in this boot, or named like a
// built-in app (kSpLoadAlreadyLoaded); with the SP's IAR state 3, a CMAC in
// the request other than the one calculated (kSpLoadIarError, -15).
//
// A loaded app is served on its channel by an echo app until the next
// restart, which forgets it. The image is authenticated and its CMAC
// calculated without the state lock;
// a restart meanwhile loads nothing, and the reply goes with the boot.
#include <string.h>

#include <string>

#include "interface/sp_interface.h"
#include "sp/app_messages.h"
#include "sp/apps.h"
#include "sp/image_auth.h"
#include "sp/image_cmac.h"
#include "sp/sp_kernel.h"
#include "sp/storage.h"

namespace emu {
namespace {

constexpr size_t kLoadRequestSize = 52;
constexpr size_t kLoadReplySize = 20;
constexpr uint32_t kAppBufOffset = 8;
constexpr size_t kNameOffset = 16, kNameSize = 16;
constexpr size_t kCmacOffset = 36;
constexpr uint32_t kIarActivated = 3, kIarEndOfLife = 7;

struct LoadRequest {
  uint32_t image_size = 0;
  uint32_t app_buf_size = 0;
  std::string name;
  Cmac cmac{};
};

std::optional<LoadRequest> parse(const SpMessage& m) {
  if (m.payload.size() != kLoadRequestSize || !m.has_dma_table) return std::nullopt;
  const DmaRef& ref = m.dma_table[0];
  if (!ref.memory || ref.offset != kAppBufOffset) return std::nullopt;
  const char* name = reinterpret_cast<const char*>(m.payload.data() + kNameOffset);
  const size_t len = strnlen(name, kNameSize);
  if (len == 0 || len == kNameSize) return std::nullopt;
  LoadRequest r;
  r.image_size = word_at(m, 1).value_or(0);
  r.app_buf_size = word_at(m, 8).value_or(0);
  r.name.assign(name, len);
  memcpy(r.cmac.data(), m.payload.data() + kCmacOffset, r.cmac.size());
  return r;
}

bool locked_to_sp_kernel(const State& s, const DmaRegion& region) REQUIRES(s.mu) {
  return buffer_locked_to(s, region, kSpKernelChannel);
}

bool is_arm32_elf(std::span<const uint8_t> image) {
  return image.size() >= 52 && memcmp(image.data(), "\x7F" "ELF", 4) == 0 && image[4] == 1 && image[5] == 1 &&
         (image[18] | image[19] << 8) == 40;
}

SpMessage load_reply(int32_t code, const Cmac& cmac) {
  SpMessage m = reply_with(kLoadReplySize, as_word(code));
  memcpy(m.payload.data() + 4, cmac.data(), cmac.size());
  return m;
}

}  // namespace

std::optional<SpMessage> sp_kernel_load(State& s, const SpMessage& request) {
  const Cmac none{};
  auto req = parse(request);
  if (!req) return load_reply(kSpErrorBadRequest, none);
  const DmaRegion& region = *request.dma_table[0].memory;
  if (req->image_size == 0 || req->image_size > req->app_buf_size || req->app_buf_size > region.size) {
    return load_reply(kSpErrorBadRequest, none);
  }
  const std::span<const uint8_t> image(region.data, req->image_size);
  // The authentication and the CMAC over the image, without the state lock:
  // the request holds the buffer's mapping; the checks and the loading follow
  // under the lock. The SP vouches only for an authentic image.
  Cmac cmac{};
  bool authentic = false;
  const DeviceKey key = s.sp->device_key;
  const std::optional<VendorKey> vendor_key = s.sp->vendor_key;
  if (!run_unlocked(s, [&] {
        authentic = image_is_authentic(vendor_key, image);
        if (!authentic) return;
        if (auto seg = find_hash_segment(image)) cmac = aes_cmac(key, *seg);
      })) {
    return load_reply(kSpLoadOk, cmac);  // stale: the driver drops it, nothing was loaded
  }

  int32_t code = kSpLoadOk;
  const uint32_t iar_state = stored_iar_state(s);
  if (!locked_to_sp_kernel(s, region)) {
    code = kSpLoadNotLocked;
  } else if (cpu_access_open(s, region)) {
    code = kSpLoadCpuAccessOpen;
  } else if (!is_arm32_elf(image)) {
    code = kSpLoadNotArmElf;
  } else if (!authentic) {
    code = kSpLoadNotAuthentic;
  } else if (iar_state == kIarEndOfLife) {
    code = kSpLoadEndOfLife;
  } else if (is_builtin_app(req->name) || is_app_loaded(s, app_identifier(req->name))) {
    code = kSpLoadAlreadyLoaded;
  } else if (iar_state == kIarActivated && req->cmac != cmac) {
    code = kSpLoadIarError;
  }
  if (code == kSpLoadOk) {
    add_loaded_app(s, req->name, req->image_size, req->app_buf_size, cmac);
    attach_app(s, req->name,
               [](State& st, const std::string&, const SpMessage& m) REQUIRES(st.mu) { return echo_app(st, m); });
  }
  return load_reply(code, cmac);
}

}  // namespace emu
