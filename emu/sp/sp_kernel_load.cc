// The SP kernel's load command 0x4C4F4144: loads an app from the DMA buffer
// that entry 0 of the request's DMA table names. Not served yet: every load
// is answered with kSpErrorUnsupported.
#include "sp/app_messages.h"
#include "sp/sp_kernel.h"

namespace emu {
namespace {

constexpr size_t kLoadReplySize = 20;  // error code, then the CMAC the SP calculated

}  // namespace

std::optional<SpMessage> sp_kernel_load(State&, const SpMessage&) {
  return reply_with(kLoadReplySize, as_word(kSpErrorUnsupported));
}

}  // namespace emu
