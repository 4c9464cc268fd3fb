// Recovery with each of its driver commands and database file operations
// failed in turn. Every run leaves whole records; a failed run leaves
// recovery needed, and the next run finishes it, or (a failure reported after
// the state file's rename, when the directory's flush fails) the database
// already finished; the activated state only beside a finished database.
//
// A failed unregistration of the shared "cryptoapp" client (0x402053EB) is
// among the steps: recovery still succeeds, and the client stays registered
// with its restart callback, so the notification thread and its descriptor
// stay too. That is not a leak: the next connect of the shared client (the
// daemon's next health check) retires it, the last callback goes, and the
// thread is stopped and joined.
#include <gtest/gtest.h>

#include <string>

#include "boot_fixture.h"
#include "db_invariants.h"
#include "fault_sweep.h"

namespace {

using namespace boot_test;

void expect_recovered() {
  EXPECT_EQ(iar_is_recovery_needed(), 0);
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  std::vector<std::string> names = kPackedApps;
  names.insert(names.end(), kUefiApps.begin(), kUefiApps.end());
  names.push_back(kFw);
  names.push_back("macch1t");
  for (const std::string& name : names) EXPECT_EQ(stored_cmac(name), placeholder(16)) << name;
  for (const std::string& name : {std::string(kFw), std::string("macch1t")}) {
    Bytes hash(32);
    EXPECT_EQ(iar_db_get_image_hash(name.c_str(), hash.data(), hash.size()), 32) << name;
    EXPECT_EQ(hash, placeholder(32)) << name;
  }
  EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.b01"), file_bytes(kImages + "tevo1t.b01"));
  EXPECT_EQ(file_bytes(kPersist + "macch1t.sig"), file_bytes(kImages + "macch1t.sig"));
}

TEST(RecoverySweep, EveryFailureLeavesRecoveryNeededOrDone) {
  vekar_test::SweptFlow flow;
  flow.setup = [] {
    install_sample_images();
    ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);
  };
  flow.run = [] { return iar_perform_recovery(); };
  flow.check = [](int result) {
    EXPECT_EQ(vekar_test::database_faults(false), std::vector<std::string>{});
    if (result != 0 && iar_is_recovery_needed() == 1) {
      ASSERT_EQ(iar_perform_recovery(), 0) << "the next recovery does not finish the failed one";
    }
    expect_recovered();
    EXPECT_EQ(vekar_test::database_faults(true), std::vector<std::string>{});
  };
  // The daemon's next health check: a connect and a disconnect of the shared
  // client, which retires one whose unregistration failed.
  flow.way_out = [] {
    vekar_sp_health_status status{};
    EXPECT_GE(vekar_check_sp_health(5, &status), 0);
  };
  vekar_test::fault_sweep(flow);
}

}  // namespace
