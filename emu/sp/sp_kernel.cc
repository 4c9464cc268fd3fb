// The SP kernel's app on "sp_kernel": reset, and the dispatch of load.
//
// Reset: the SP answers with 4 bytes (error code 0) and then restarts, once
// the AP side has taken the reply, so that the reply is not lost to the
// restart (kSpGoingDownAfterReset later, as a real SP takes a moment to go
// down); when nobody takes it, kResetGrace after the request. The reset
// mode of the control API can keep the SP from restarting or from answering.
#include "sp/sp_kernel.h"

#include "sp/app_messages.h"
#include "sp/apps.h"

namespace emu {
namespace {

constexpr size_t kResetReplySize = 4;
// As long as the library waits for the reply.
constexpr std::chrono::milliseconds kResetGrace{1000};

std::optional<SpMessage> reset(State& s) REQUIRES(s.mu) {
  switch (s.sp->reset_mode) {
    case ResetMode::Ignore:
      return std::nullopt;
    case ResetMode::AnswerOnly:
      break;
    case ResetMode::Restart:
      s.sp->restart_on_reply = true;
      schedule_restart(s, kResetGrace);  // waiters take the new deadline
      break;
  }
  return reply_with(kResetReplySize, 0);
}

}  // namespace

std::optional<SpMessage> sp_kernel_app(State& s, const SpMessage& request) {
  switch (word_at(request, 0).value_or(0)) {
    case kSpResetRequest:
      return reset(s);
    case kSpLoadRequest:
      return sp_kernel_load(s, request);
    default:
      return reply_with(4, as_word(kSpErrorUnsupported));
  }
}

}  // namespace emu
