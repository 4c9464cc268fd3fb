// A tampered app image stays unloadable on a device whose SP authenticates
// what it vouches for: refused by the pre-load hook, recorded as a pending
// update, it is refused by the SP itself after the update path (check,
// CALC_CMAC, store with its 3 s wait), after a boot check and after a
// recovery, and the SP's refusal never leaves a CMAC in the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "update_fixture.h"
#include "vekar/vekar_driver.h"

namespace {

using namespace update_test;
using vekar_test::HasLog;

constexpr uint32_t kSendModified = VEKAR_IOCTL_SEND_MODIFIED_MESSAGE;
const std::string kApp1 = kImages + "sampleapp1.sig";
const std::string kApp2 = kImages + "sampleapp2.sig";

// The offset of the hash segment of a double-signed image's inner image.
size_t inner_hash_segment_offset(const Bytes& image) {
  uint32_t inner, hash;
  memcpy(&inner, image.data() + 52 + 32 * 1 + 4, 4);                // the outer's segment 1
  memcpy(&hash, image.data() + inner + 52 + 32 * 1 + 4, 4);         // the inner's segment 1
  return inner + hash;
}

struct Tamper {
  const char* what;
  size_t (*offset)(const Bytes& image);
};
void PrintTo(const Tamper& t, std::ostream* os) { *os << t.what; }

class AuthenticImages : public ::testing::TestWithParam<Tamper> {
 protected:
  void SetUp() override {
    for (const std::string& d : {kPersist, kKivNvm}) ASSERT_TRUE(mkdir(d.c_str(), 0771) == 0 || errno == EEXIST);
    ASSERT_EQ(vekar_test::write_image_set(kImages, vekar_test::sample_image_set()), 0);
    const char* paths[] = {kApp1.c_str(), kApp2.c_str()};
    const char* names[] = {"sampleapp1", "sampleapp2"};
    ASSERT_EQ(iar_activate_ex(paths, names, 2), 0) << vekar_test::dump_logs();
    ASSERT_EQ(emu::sp_iar_state(), 3u);
  }
  // A load of sampleapp2 from its (tampered) file: the result, and whether the
  // request reached the SP kernel.
  int load(bool* reached) {
    emu::clear_command_log();
    const int rc = vekar_load_app("sampleapp2", kApp2.c_str());
    const auto log = emu::command_log(kSendModified);
    *reached = std::any_of(log.begin(), log.end(), [](const emu::CommandRecord& r) { return r.ch_name == "sp_kernel"; });
    return rc;
  }
  void expect_sp_refuses(const char* when) {
    SCOPED_TRACE(when);
    const Bytes mac = file_bytes(kPersist + "sampleapp2.mac");
    vekar_platform::log_clear();
    bool reached = false;
    EXPECT_EQ(load(&reached), emu::kSpLoadNotAuthentic) << vekar_test::dump_logs();
    EXPECT_TRUE(reached);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, "vekarlib", "[vekar_load_app_from_buffer] Load App error_code from SP [-14].\n"));
    EXPECT_EQ(file_bytes(kPersist + "sampleapp2.mac"), mac) << "no CMAC of the SP's";
    EXPECT_TRUE(emu::loaded_apps().empty());
  }
};

TEST_P(AuthenticImages, ATamperedImageStaysUnloadable) {
  Bytes image = file_bytes(kApp2);
  image.at(GetParam().offset(image)) ^= 1;
  put_file(kApp2, image);

  // Refused before the SP sees it, and recorded as a pending update.
  bool reached = true;
  EXPECT_EQ(load(&reached), -EINVAL);
  EXPECT_FALSE(reached);
  ASSERT_TRUE(exists(kPersist + "sampleapp2.hsg"));

  // The update path takes it in: its hash is now the database's.
  ASSERT_EQ(iar_check_kiv_images_update(), 1) << vekar_test::dump_logs();
  ASSERT_EQ(calc_cmac(), kSuccess);
  ASSERT_EQ(iar_store_new_images_cmac(kSuccess), 0) << vekar_test::dump_logs();
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  EXPECT_EQ(stored_hash("sampleapp2"), sha256(image));
  expect_sp_refuses("after the update");

  EXPECT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  expect_sp_refuses("after the boot check");

  ASSERT_EQ(iar_perform_recovery(), 0) << vekar_test::dump_logs();
  expect_sp_refuses("after the recovery");
  expect_sp_refuses("and at the next load");

  // The untampered app still loads (after the recovery, once the SP's CMAC
  // replaced the placeholder).
  int rc = vekar_load_app("sampleapp1", kApp1.c_str());
  if (rc == emu::kSpLoadIarError) rc = vekar_load_app("sampleapp1", kApp1.c_str());
  EXPECT_EQ(rc, 0) << vekar_test::dump_logs();
}

INSTANTIATE_TEST_SUITE_P(
    Tampers, AuthenticImages,
    ::testing::Values(
        // As the demo changes it: inside the inner image's code; the hash
        // segment, still the vendor's, gets its CMAC from CALC_CMAC.
        Tamper{"CodeByte", [](const Bytes&) -> size_t { return 4096; }},
        // A listed hash: the signature no longer verifies, and CALC_CMAC
        // computes no CMAC.
        Tamper{"ListedHash", [](const Bytes& image) { return inner_hash_segment_offset(image) + 40; }}),
    [](const ::testing::TestParamInfo<Tamper>& info) { return std::string(info.param.what); });

}  // namespace
