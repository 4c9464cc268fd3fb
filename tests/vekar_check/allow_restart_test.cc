// vekar-check with its destructive options on a fresh state directory: the
// SSR setting, the restarts (also one asked for right after the registration
// that starts the notification thread) and an app load pass as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_run.h"

namespace {

TEST(VekarCheckDestructive, EveryCheckPassesWithAllowRestartAndAllowLoad) {
  const ctl_test::Output o = check_test::run_checker(
      "destructive", "", "--json --allow-restart --allow-load /vendor/firmware_mnt/image/sampleapp1.sig");
  const check_test::Report r = check_test::parse_json(o.out);
  ASSERT_EQ(r.error, "") << o.out << o.err;
  EXPECT_EQ(check_test::with_result(r, "FAIL"), std::vector<std::string>{}) << o.out;
  EXPECT_EQ(check_test::with_result(r, "SKIP"), std::vector<std::string>{}) << o.out;
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(r.checks.at("load.app").reason.find("loaded as sampleapp1"), std::string::npos)
      << r.checks.at("load.app").reason;
}

}  // namespace
