// Device readiness: nodes that are missing or are not character devices make
// a command wait about 10 s per node and fail.
#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>

#include "emu/control.h"
#include "emu/sandbox.h"
#include "log_matchers.h"
#include "timing.h"
#include "transport/link_state.h"
#include "vekar.h"

namespace {

using namespace std::chrono;
using emu::sandbox::Node;
using emu::sandbox::NodeKind;
using vekar_test::HasLog;
using vekar_test::seconds_of;

constexpr const char* kTag = "vekarlib";

TEST(Readiness, ControlNodeAsRegularFileIsNotReady) {
  ASSERT_EQ(emu::sandbox::set_node(Node::Control, NodeKind::RegularFile), 0);
  double took = seconds_of([] { EXPECT_EQ(vekar_enable_ssr(), -ENODEV); });
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 14.0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[wait_skp_ready] ch [vekar] NOT ready!\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[vekar_ioctl] Control ch is not ready\n"));
  EXPECT_TRUE(emu::command_log().empty());

  // Once the node is a character device the next command goes through.
  ASSERT_EQ(emu::sandbox::set_node(Node::Control, NodeKind::CharDevice), 0);
  EXPECT_EQ(vekar_enable_ssr(), 0);
  EXPECT_EQ(emu::command_log().size(), 1u);
}

TEST(Readiness, MissingSpKernelNodeSkipsTheControlNode) {
  ASSERT_EQ(emu::sandbox::set_node(Node::SpKernel, NodeKind::Missing), 0);
  ASSERT_EQ(emu::sandbox::set_node(Node::Control, NodeKind::Missing), 0);
  int answer = 99;
  double took = seconds_of([&] { answer = vekar::vekar_check_link_up_state(false); });
  EXPECT_EQ(answer, 0);  // the link-state query reports down without a message of its own
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 14.0);  // one node's wait, not two
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[wait_skp_ready] ch [sp_kernel] NOT ready!\n"));
  EXPECT_TRUE(vekar_test::find_logs(kTag, "[wait_skp_ready] ch [vekar] NOT ready!\n").empty());
  EXPECT_EQ(vekar_test::count_logs_containing("Vekar check for link up"), 0u);
  EXPECT_TRUE(emu::command_log().empty());
}

}  // namespace
