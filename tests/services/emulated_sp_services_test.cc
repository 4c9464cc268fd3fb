// The service commands against the emulated SP's own system service and its
// storage: what a vendor daemon sees on a device.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "emu/control.h"
#include "vekar.h"

namespace {

// Runs library calls against the emulated SP and compares them with the emulator's own state.
// Written parameters and data are looked up in the emulator's storage as well as read back through
// the library, so a matching mistake in write and read would still show. The app test changes only
// the emulator's record of loaded apps and asks the library about it.
uint32_t last_word(const vekar_sp_health_status& status) {
  uint32_t w = 0;
  memcpy(&w, status.data + sizeof(status.data) - 4, sizeof(w));
  return w;
}

TEST(EmulatedSpServices, HealthCheck5CarriesTheIarStateInBits16To23) {
  for (uint32_t state : {0u, 1u, 3u, 7u}) {
    ASSERT_EQ(emu::set_sp_iar_state(state), 0);
    vekar_sp_health_status status;
    ASSERT_EQ(vekar_check_sp_health(5, &status), 0) << state;
    // State 3 arrives as 0x03 in bits 16 to 23 of the last word; the mask drops bits 24 to 31.
    EXPECT_EQ((last_word(status) >> 16) & 0xFF, state);
  }
}

TEST(EmulatedSpServices, SystemParametersAndDataReachTheSpStorage) {
  // The pointer must start null: connect refuses one that is already set with -EINVAL.
  vekar_client* c = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&c), 0);
  EXPECT_EQ(vekar_sp_sysparam_write_ext(emu::kSysparamWritableFirst, 0xC0FFEE, 0, c), 0);
  EXPECT_EQ(emu::sp_sysparam(emu::kSysparamWritableFirst), 0xC0FFEEu);
  uint32_t value = 0;
  EXPECT_EQ(vekar_sp_sysparam_read_ext(emu::kSysparamWritableFirst, 0, 0, &value, c), 0);
  EXPECT_EQ(value, 0xC0FFEEu);
  EXPECT_EQ(vekar_sp_sysparam_read_ext(emu::kSysparamFirmwareVersion, 0, 0, &value, c), 0);
  EXPECT_EQ(value, emu::kSpFirmwareVersion);
  EXPECT_EQ(vekar_sp_sysparam_write_ext(emu::kSysparamFirmwareVersion, 1, 0, c), -EACCES);  // read-only

  // The 600-byte item is read in three chunks.
  std::vector<uint8_t> cert(emu::kDeviceCertificateSize);
  ASSERT_EQ(vekar_sp_sysdata_read_ext(emu::kSysdataDeviceCertificate, 0, 0, cert.data(),
                                      static_cast<uint32_t>(cert.size()), c),
            0);
  // The pattern wraps at a byte: index 8 gives 255, index 9 gives 286, kept as 30.
  for (size_t i = 0; i < cert.size(); ++i) ASSERT_EQ(cert[i], static_cast<uint8_t>(i * 31 + 7)) << i;

  std::vector<uint8_t> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i);
  EXPECT_EQ(vekar_sp_sysdata_write_ext(emu::kSysdataWritableFirst, data.data(), 256, c), 0);
  EXPECT_EQ(emu::sp_sysdata(emu::kSysdataWritableFirst), data);
  std::vector<uint8_t> back(256);
  EXPECT_EQ(vekar_sp_sysdata_read_ext(emu::kSysdataWritableFirst, 0, 0, back.data(), 256, c), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(vekar_sp_sysdata_read_ext(30, 0, 0, back.data(), 4, c), -ENODATA);  // never written
  EXPECT_EQ(vekar_disconnect_service_client(c), 0);
}

TEST(EmulatedSpServices, AppLoadedAnswersForTheAppsOfThisBoot) {
  const uint32_t id = emu::app_identifier("keymaster");
  EXPECT_FALSE(vekar_is_app_loaded_by_uuid(id));
  emu::mark_app_loaded("keymaster");
  EXPECT_TRUE(vekar_is_app_loaded_by_uuid(id));
  // The neighbouring identifier shows that one loaded app does not make the answer true for
  // another.
  EXPECT_FALSE(vekar_is_app_loaded_by_uuid(id + 1));
}

}  // namespace
