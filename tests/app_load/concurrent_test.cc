// Two loads in one process at once: the second registration of "sp_kernel"
// is refused by the driver while the first load holds the channel, and
// retried until it is free.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_load_fixture.h"
#include "wait_until.h"

namespace {

using namespace app_load_test;

bool busy_refusal_seen() {
  for (auto& r : emu::command_log(VEKAR_IOCTL_REGISTER_CH)) {
    if (r.ch_name == "sp_kernel" && r.result == -EBUSY) return true;
  }
  return false;
}

TEST(ConcurrentLoads, SecondLoadWaitsForTheChannelAndBothSucceed) {
  const Bytes first = vekar_test::build_app_image({.label = "first"});
  const Bytes second = vekar_test::build_app_image({.label = "second"});
  const Bytes ok(20, 0);  // error code 0, CMAC zero
  // The first request stays unanswered until the test answers it; later ones
  // are answered at once.
  std::atomic<int> requests{0};
  emu::attach_sp_app("sp_kernel", [&](const emu::SpMessage&) -> std::optional<emu::SpMessage> {
    if (requests++ == 0) return std::nullopt;
    emu::SpMessage m;
    m.payload = ok;
    return m;
  });
  emu::clear_command_log();
  int r1 = 1, r2 = 1;
  std::thread a([&] { r1 = vekar_load_app_from_buffer("firstapp", "firstapp", first.data(), first.size()); });
  ASSERT_TRUE(wait_blocked());
  std::thread b([&] { r2 = vekar_load_app_from_buffer("secondapp", "secondapp", second.data(), second.size()); });
  EXPECT_TRUE(vekar_test::wait_until(busy_refusal_seen));
  ASSERT_EQ(emu::sp_client_send("sp_kernel", ok), 0);  // the first load's reply
  a.join();
  b.join();
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_TRUE(vekar_is_app_loaded("firstapp"));
  EXPECT_TRUE(vekar_is_app_loaded("secondapp"));
  auto sent = load_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].payload.data() + 16)), "firstapp");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[1].payload.data() + 16)), "secondapp");
  EXPECT_FALSE(emu::is_registered("sp_kernel"));
}

}  // namespace
