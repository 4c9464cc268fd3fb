// The update check of an activated device whose firmware (with two 3rd-party
// UEFI apps) and "macch" image were replaced, with each of its driver
// commands and database file operations failed in turn: every run leaves
// whole records; a run that reports the eight images leaves their pending
// records recomputable and their segments in the buffer, and after a failed
// run the next check does.
#include <gtest/gtest.h>

#include "db_invariants.h"
#include "fault_sweep.h"
#include "update_fixture.h"

namespace {

using namespace update_test;

constexpr int kUpdated = 8;  // firmware, four packed apps, uefi0, uefi1, macch

TEST(UpdateCheckSweep, EveryFailureLeavesTheNextCheckToFinish) {
  static const vekar_test::BuiltFirmware* fw = new vekar_test::BuiltFirmware(new_firmware(2));
  static const Bytes* macch = new Bytes(new_macch());
  vekar_test::SweptFlow flow;
  flow.setup = [] {
    for (const std::string& d : {kPersist, kKivNvm}) ASSERT_TRUE(mkdir(d.c_str(), 0771) == 0 || errno == EEXIST);
    ASSERT_EQ(vekar_test::write_image_set(kImages, vekar_test::sample_image_set()), 0);
    // The SP's IAR service stays for the life of the step's process.
    static DeviceIarService* sp = new DeviceIarService;
    sp->attach();
    ASSERT_EQ(iar_activate(), 0);
    ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);
    put_file(kFwFile, fw->bytes);
    put_file(kMacchFile, *macch);
  };
  flow.run = [] { return iar_check_kiv_images_update() == kUpdated ? 0 : -1; };
  flow.check = [](int result) {
    EXPECT_EQ(vekar_test::database_faults(false), std::vector<std::string>{});
    if (result != 0) {
      EXPECT_EQ(iar_check_kiv_images_update(), kUpdated) << "the next check does not finish the failed one";
    }
    ASSERT_NE(update_buf(), nullptr);
    EXPECT_EQ(update_buf()->num_seg, static_cast<uint32_t>(kUpdated));
    EXPECT_EQ(file_bytes(kPersist + "tevo1t.hsh.new"), sha256(fw->bytes));
    EXPECT_EQ(file_bytes(kPersist + "tevo1t.b01.new"), fw->bytes);
    EXPECT_EQ(file_bytes(kPersist + "macch1t.hsh.new"), sha256(*macch));
    EXPECT_EQ(file_bytes(kPersist + "macch1t.sig.new"), *macch);
    EXPECT_EQ(vekar_test::database_faults(true), std::vector<std::string>{});
  };
  vekar_test::fault_sweep(flow);
}

}  // namespace
