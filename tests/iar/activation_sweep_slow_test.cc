// Activation with each of its driver commands and database file operations
// failed in turn: every run leaves its DMA-buffer syncs balanced (but for the
// start whose end the step failed, see fault_sweep.cc), no descriptor behind,
// whole records, and a way out. An activation that stopped before the
// activated state is finished by the next one; one that stopped after it (a
// failed move of the records to their read location), or one that went on
// past a CMAC it could not store, is finished by the next boot check, which
// stores the SP's CMAC for every record it cannot read and moves the records;
// the non-UEFI app's lost CMAC is renewed by the update path, which its
// refused load starts.
// A failed unregistration of "sp_nvm" is among the steps: the next command
// releases it.
#include <gtest/gtest.h>

#include "db_invariants.h"
#include "fault_sweep.h"
#include "iar_fixture.h"
#include "iar_support.h"

namespace {

using namespace iar_test;

Bytes bytes(const emu::Cmac& c) { return Bytes(c.begin(), c.end()); }

TEST(ActivationSweep, EveryFailureLeavesARunThatFinishesIt) {
  vekar_test::SweptFlow flow;
  flow.setup = [] {
    make_db_dirs();
    install_images(vekar_test::sample_image_set());
    // The SP publishes the CMACs of the images it booted with.
    emu::restart_sp();
    ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  };
  flow.run = [] { return iar_activate(); };
  flow.check = [](int result) {
    EXPECT_EQ(vekar_test::database_faults(false), std::vector<std::string>{});
    const uint64_t open_before = emu::dma_sync_totals().open;
    if (result != 0 && file_state() != IAR_STATE_ACTIVATED) {
      EXPECT_EQ(iar_activate(), 0) << "the next activation does not finish the failed one";
    }
    const emu::DmaSyncCounts syncs = emu::dma_sync_totals();
    EXPECT_EQ(syncs.open, open_before) << "the next activation leaves a DMA-buffer sync open";
    EXPECT_EQ(syncs.unmatched_ends, 0u);
    EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
    EXPECT_EQ(emu::sp_iar_state(), 3u);
    const Bytes fw = file_bytes(kImages + "tevo1t.b01");
    const std::optional<emu::Cmac> cmac = emu::image_cmac(fw);
    ASSERT_TRUE(cmac.has_value());
    // No false success: a run that reports it, and stored every CMAC, left
    // every record in its read location already.
    const bool went_on = vekar_test::count_logs_containing(") Failed. val: [") > 0;
    if (result == 0 && !went_on) {
      EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.mac"), bytes(*cmac)) << "a success without the firmware's record";
      for (const char* app : {"nvm1t", "asym1t", "crypt1t", "keym1t"}) {
        EXPECT_EQ(file_bytes(kKivNvm + app + ".mac").size(), 16u) << "a success without the record of " << app;
      }
      EXPECT_EQ(file_bytes(kPersist + "macch1t.mac").size(), 16u) << "a success without macch's record";
    }
    // The next boot.
    EXPECT_EQ(iar_check_kiv_pbl_ce(), 0) << "the boot check does not finish the activation";
    EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.mac"), bytes(*cmac));
    const emu::CalculatedCmacs sp = emu::calculated_cmacs();
    const std::vector<std::string> packed = {"nvm1t", "asym1t", "crypt1t", "keym1t"};
    for (size_t i = 0; i < packed.size(); ++i) EXPECT_EQ(file_bytes(kKivNvm + packed[i] + ".mac"), bytes(sp.apps[i])) << packed[i];
    const std::optional<emu::Cmac> macch = emu::image_cmac(file_bytes(kImages + "macch1t.sig"));
    ASSERT_TRUE(macch.has_value());
    const Bytes image = file_bytes(kImages + "macch1t.sig");
    if (result == 0 && !exists(kPersist + "macch1t.mac")) {
      // Activation goes on past a CMAC it cannot store; no boot check renews
      // the non-UEFI app's. Its load is refused and leaves the pending hash
      // and hash segment that the update path renews its CMAC from.
      uint8_t sent[16];
      EXPECT_EQ(iar_handle_pre_app_load("macch1t", image.data(), image.size(), sent), -ENOENT);
      EXPECT_TRUE(exists(kPersist + "macch1t.hsg"));
    } else {
      EXPECT_EQ(file_bytes(kPersist + "macch1t.mac"), bytes(*macch));
    }
    EXPECT_EQ(vekar_test::database_faults(true), std::vector<std::string>{});
  };
  vekar_test::fault_sweep(flow);
}

}  // namespace
