// Failures before the exchange (buffer, registration, server wait, lock) and
// of the property service: what each returns and that nothing is left.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>

#include "app_load_fixture.h"
#include "vekar_platform/dma_buf.h"
#include "vekar_platform/properties_control.h"

namespace {

using namespace app_load_test;

// Built once the test main has set the signing key: the SP loads it.
const Bytes& image() {
  static const Bytes image = vekar_test::build_app_image({.label = "setup"});
  return image;
}

TEST(LoadSetupFailures, NothingIsSentAndNothingLeft) {
  struct Case {
    const char* what;
    std::function<void()> inject;
    int result;
    const char* message;
    bool registers;
  } cases[] = {
      {"no DMA buffer", [] { vekar_platform::fail_platform_call(vekar_platform::Fn::HeapAlloc); }, -ENOMEM,
       "[vekar_load_app_from_buffer] ion malloc failure.\n", false},
      {"registration refused", [] { emu::fail_next(VEKAR_IOCTL_REGISTER_CH, 1, EINVAL); }, -EFAULT,
       "[vekar_load_app_from_buffer] vekar_register_client() failed.\n", false},
      {"lock refused", [] { emu::fail_next(VEKAR_IOCTL_LOCK_DMA_BUF, 1, EPERM); }, -EPERM,
       "[vekar_load_app_from_buffer] vekar_lock_ion_buffer() err [-1].\n", true},
      {"no SP kernel", [] { emu::remove_sp_app("sp_kernel"); }, -ENODEV,
       "[vekar_load_app_from_buffer] Timeout for server connection.\n", true},
  };
  vekar_is_sp_subsystem_link_up();  // the control device stays open once used
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vekar_platform::log_clear();
    emu::clear_command_log();
    const int fds = open_descriptors();
    c.inject();
    EXPECT_EQ(vekar_load_app_from_buffer("setupapp", "setupapp", image().data(), image().size()), c.result);
    EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, c.message);
    EXPECT_TRUE(load_requests().empty());
    EXPECT_EQ(commands_on(VEKAR_IOCTL_UNREGISTER_CH, "sp_kernel"), c.registers ? 1u : 0u);
    EXPECT_FALSE(emu::is_registered("sp_kernel"));
    EXPECT_TRUE(emu::dma_locks().empty());
    EXPECT_FALSE(vekar_is_app_loaded("setupapp"));
    if (c.result != -ENOMEM) {
      EXPECT_EQ(open_descriptors(), fds);
    }
    emu::clear_failures();
    vekar_platform::clear_platform_failures();
  }
  // The server wait: ten rounds of 100 ms.
  EXPECT_EQ(vekar_test::count_logs_containing("Retry wait for server connection [sp_kernel]."), 10u);
}

TEST(LoadSetupFailures, PropertyServiceAnswersAreNotLookedAt) {
  vekar_platform::fail_next_property_sets(1);
  EXPECT_EQ(vekar_load_app_from_buffer("propapp", "propapp", image().data(), image().size()), 0);
  EXPECT_EQ(prop("vendor.vekar.load.propapp"), "<unset>") << "the write failed";
  EXPECT_FALSE(vekar_set_app_load_status(nullptr));
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_set_app_load_status] Invalid param.\n");
  EXPECT_FALSE(vekar_is_app_loaded(nullptr));
  vekar_platform::fail_next_property_list();
  EXPECT_EQ(vekar_reset_all_app_loaded_prop(), -1);
  EXPECT_LOG(ANDROID_LOG_INFO, kLibTag, "[vekar_reset_all_app_loaded_prop] start reset all vekarlib apploaded props.\n");
  // Only names holding "vendor.vekar.load" are reset; a value other than 0
  // reads as loaded.
  ASSERT_EQ(property_set("other.prop", "1"), 0);
  ASSERT_EQ(property_set("x.vendor.vekar.load.y", "1"), 0);
  ASSERT_EQ(property_set("vendor.vekar.load.hexapp", "0x1"), 0);
  EXPECT_FALSE(vekar_is_app_loaded("hexapp")) << "\"0x1\" reads as 0 in decimal";
  ASSERT_EQ(property_set("vendor.vekar.load.twoapp", "2"), 0);
  EXPECT_TRUE(vekar_is_app_loaded("twoapp"));
  EXPECT_EQ(vekar_reset_all_app_loaded_prop(), 0);
  EXPECT_EQ(prop("other.prop"), "1");
  EXPECT_EQ(prop("x.vendor.vekar.load.y"), "0");
  EXPECT_FALSE(vekar_is_app_loaded("twoapp"));
  prop_list_callback(nullptr, "1", nullptr);
  prop_list_callback("vendor.vekar.load.twoapp", nullptr, nullptr);
}

}  // namespace
