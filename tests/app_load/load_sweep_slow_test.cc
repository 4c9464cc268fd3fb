// An app load with each of its driver commands failed in turn: every run
// leaves the DMA-buffer syncs balanced, no descriptor behind, the loaded-app
// property saying what the SP holds, and a way out: the app is loaded, or the
// next load loads it.
#include <gtest/gtest.h>

#include <string>

#include "app_load_fixture.h"
#include "fault_sweep.h"

namespace {

using namespace app_load_test;

bool sp_holds(const std::string& name) {
  for (const auto& app : emu::loaded_apps()) {
    if (app.name == name) return true;
  }
  return false;
}

TEST(AppLoadSweep, EveryFailedCommandLeavesTheAppLoadedOrLoadable) {
  const std::string path = kImageDir + "/sampleapp1.sig";
  vekar_test::SweptFlow flow;
  flow.setup = [] { install_sample_images(); };
  flow.run = [path] { return vekar_load_app("sampleapp1", path.c_str()); };
  flow.check = [path](int result) {
    EXPECT_EQ(prop("vendor.vekar.load.sampleapp1") == "1", result == 0);
    if (result != 0 && !sp_holds("sampleapp1")) {
      EXPECT_EQ(vekar_load_app("sampleapp1", path.c_str()), 0) << "the next load does not load the app";
      EXPECT_EQ(prop("vendor.vekar.load.sampleapp1"), "1");
    }
    EXPECT_TRUE(sp_holds("sampleapp1"));
    EXPECT_EQ(round_trip("sampleapp1", Bytes{'h', 'i'}), (Bytes{'h', 'i'}));
  };
  vekar_test::fault_sweep(flow);
}

}  // namespace
