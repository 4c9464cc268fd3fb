// Each of the library's own exchanges gets its own reply after an exchange on
// its channel timed out (its full time-out, in real time) and the SP sent
// that reply late.
#include "late_reply_cases.h"

namespace {

class LateRepliesAfterARealTimeOut : public ::testing::TestWithParam<late_replies::Case> {};

TEST_P(LateRepliesAfterARealTimeOut, TheNextExchangeGetsItsOwnReply) {
  late_replies::run(GetParam(), late_replies::GiveUp::TimeOut);
}

INSTANTIATE_TEST_SUITE_P(AfterATimeOut, LateRepliesAfterARealTimeOut, ::testing::ValuesIn(late_replies::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
