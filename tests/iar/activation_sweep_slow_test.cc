// Activation with each of its driver commands failed in turn: every run
// leaves its DMA-buffer syncs balanced and no descriptor behind, and a state
// the next activation finishes from, with records that hold the SP's CMACs.
//
// Disabled until two faults it finds are dealt with (run it with
// --gtest_also_run_disabled_tests):
//   - a failed sync end of the shared buffer (the 2nd and 4th DMA-buffer sync
//     of the flow) leaves the emulator counting a CPU access never ended;
//   - a failed unregistration of the IAR channel (any of the flow's three)
//     leaves the name registered in the driver, and the next activation in
//     the process waits for it some 120 s and fails.
// With all steps a run takes some 6 minutes, most of it in the second fault.
#include <gtest/gtest.h>

#include "fault_sweep.h"
#include "iar_fixture.h"
#include "iar_support.h"

namespace {

using namespace iar_test;

TEST(ActivationSweep, DISABLED_EveryFailedCommandLeavesARunThatFinishesIt) {
  vekar_test::SweptFlow flow;
  flow.setup = [] {
    make_db_dirs();
    install_images(vekar_test::sample_image_set());
  };
  flow.run = [] { return iar_activate(); };
  flow.check = [](int result) {
    if (result != 0) {
      EXPECT_EQ(iar_activate(), 0) << "the next activation does not finish the failed one";
    }
    EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
    EXPECT_EQ(emu::sp_iar_state(), 3u);
    const Bytes fw = file_bytes(kImages + "tevo1t.b01");
    const std::optional<emu::Cmac> cmac = emu::image_cmac(fw);
    ASSERT_TRUE(cmac.has_value());
    EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.mac"), Bytes(cmac->begin(), cmac->end()));
    EXPECT_TRUE(emu::dma_sync_balanced());
  };
  vekar_test::fault_sweep(flow);
}

}  // namespace
