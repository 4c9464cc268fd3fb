// Activation with each of its driver commands failed in turn: every run
// leaves its DMA-buffer syncs balanced (but for the start whose end the step
// failed, see fault_sweep.cc) and no descriptor behind, and a state the next
// activation finishes from, with records that hold the SP's CMACs. A failed
// unregistration of "sp_nvm" is among them: the next command releases it.
#include <gtest/gtest.h>

#include "fault_sweep.h"
#include "iar_fixture.h"
#include "iar_support.h"

namespace {

using namespace iar_test;

TEST(ActivationSweep, EveryFailedCommandLeavesARunThatFinishesIt) {
  vekar_test::SweptFlow flow;
  flow.setup = [] {
    make_db_dirs();
    install_images(vekar_test::sample_image_set());
  };
  flow.run = [] { return iar_activate(); };
  flow.check = [](int result) {
    const uint64_t open_before = emu::dma_sync_totals().open;
    if (result != 0) {
      EXPECT_EQ(iar_activate(), 0) << "the next activation does not finish the failed one";
    }
    EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
    EXPECT_EQ(emu::sp_iar_state(), 3u);
    const Bytes fw = file_bytes(kImages + "tevo1t.b01");
    const std::optional<emu::Cmac> cmac = emu::image_cmac(fw);
    ASSERT_TRUE(cmac.has_value());
    EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.mac"), Bytes(cmac->begin(), cmac->end()));
    const emu::DmaSyncCounts syncs = emu::dma_sync_totals();
    EXPECT_EQ(syncs.open, open_before) << "the next activation leaves a DMA-buffer sync open";
    EXPECT_EQ(syncs.unmatched_ends, 0u);
  };
  vekar_test::fault_sweep(flow);
}

}  // namespace
