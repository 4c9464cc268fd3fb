// The CMACs that the emulated SP calculates at boot for its firmware file and
// publishes in sysfs, the overrides of those files, and the comparison of a
// handed-over table with them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "boot_fixture.h"

namespace {

using namespace boot_test;

// Recomputes CMACs from the layout of a built firmware file and compares them with what the
// emulated SP publishes after a restart. The tests install an image, restart, then read the sysfs
// files, because a new image shows only after a boot. The last test feeds the SP's own values
// through the database and the hand-over to get a matching table.
Bytes bytes(const emu::Cmac& c) { return Bytes(c.begin(), c.end()); }

// The CMAC of each image of a built firmware file, by its layout.
std::vector<Bytes> layout_cmacs(const vekar_test::BuiltFirmware& fw) {
  // Index 0 is the firmware, then come the platform apps and the UEFI apps, the order that
  // published_apps_of relies on.
  std::vector<size_t> starts = {fw.firmware_offset};
  for (size_t off : fw.platform_app_offsets) starts.push_back(off);
  for (size_t off : fw.uefi_app_offsets) starts.push_back(off);
  std::vector<Bytes> out;
  for (size_t i = 0; i < starts.size(); ++i) {
    // An image ends where the next one starts, and the last one runs to the end of the file.
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : fw.bytes.size();
    auto c = emu::image_cmac(std::span<const uint8_t>(fw.bytes).subspan(starts[i], end - starts[i]));
    EXPECT_TRUE(c.has_value()) << i;
    // An empty entry keeps the later indexes aligned when a CMAC cannot be calculated.
    out.push_back(c ? bytes(*c) : Bytes{});
  }
  return out;
}

Bytes published_apps_of(const std::vector<Bytes>& cmacs) {
  Bytes out;
  // Skips the firmware at index 0 and gives seven entries, 112 bytes, whatever the image has. With
  // two UEFI apps cmacs holds 7 elements, so only i = 7 is filled with zeros.
  for (size_t i = 1; i < 8; ++i) {
    const Bytes e = i < cmacs.size() ? cmacs[i] : Bytes(16, 0);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

void install_firmware(const vekar_test::BuiltFirmware& fw) { put_file(kImages + "tevo1t.b01", fw.bytes); }

void restart() {
  emu::restart_sp();
  // A failed assertion returns from this helper only; the calling test goes on.
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
}

TEST(PublishedCmacs, EveryBootPublishesTheImagesAsTheyAreThen) {
  vekar_test::FirmwareOptions v1;
  v1.uefi_apps = 2;
  const auto fw1 = vekar_test::build_sample_firmware(v1);
  install_firmware(fw1);
  restart();
  const std::vector<Bytes> cmacs1 = layout_cmacs(fw1);
  EXPECT_EQ(file_bytes(kCalcFwFile), cmacs1[0]);
  EXPECT_EQ(file_bytes(kCalcAppsFile), published_apps_of(cmacs1));
  EXPECT_EQ(bytes(emu::calculated_cmacs().firmware), cmacs1[0]);
  EXPECT_NE(bytes(emu::calculated_cmacs().apps[5]), Bytes(16, 0));  // uefi1, the last one
  EXPECT_EQ(bytes(emu::calculated_cmacs().apps[6]), Bytes(16, 0));

  // An image replaced before a reset shows after it, not before.
  vekar_test::FirmwareOptions v2;
  v2.version = "2";
  const auto fw2 = vekar_test::build_sample_firmware(v2);
  install_firmware(fw2);
  EXPECT_EQ(file_bytes(kCalcFwFile), cmacs1[0]);
  restart();
  const std::vector<Bytes> cmacs2 = layout_cmacs(fw2);
  // Without different CMACs, the check before the restart could not tell the old image from the
  // new one.
  EXPECT_NE(cmacs2[0], cmacs1[0]);
  EXPECT_EQ(file_bytes(kCalcFwFile), cmacs2[0]);
  EXPECT_EQ(file_bytes(kCalcAppsFile), published_apps_of(cmacs2));
}

TEST(PublishedCmacs, WhatTheSpCannotCalculateIsMarkedInvalid) {
  // No firmware file at all.
  restart();
  EXPECT_EQ(file_bytes(kCalcFwFile), Bytes(16, emu::kInvalidCmacFill));
  // The four platform apps are marked invalid (4 * 16 = 64 bytes), while the three UEFI entries
  // stay zero, which means absent.
  EXPECT_EQ(file_bytes(kCalcAppsFile), concat({Bytes(64, emu::kInvalidCmacFill), Bytes(48, 0)}));

  // A firmware file that ends inside asym: nvm is still calculated.
  const auto fw = vekar_test::build_sample_firmware();
  // Keeps the firmware, nvm and the first 8 bytes of asym, so asym and the two apps after it
  // become the 48 invalid bytes expected below.
  put_file(kImages + "tevo1t.b01", Bytes(fw.bytes.begin(), fw.bytes.begin() + static_cast<long>(fw.platform_app_offsets[1] + 8)));
  restart();
  const std::vector<Bytes> cmacs = layout_cmacs(fw);
  EXPECT_EQ(file_bytes(kCalcFwFile), cmacs[0]);
  EXPECT_EQ(file_bytes(kCalcAppsFile),
            concat({cmacs[1], Bytes(48, emu::kInvalidCmacFill), Bytes(48, 0)}));
}

// The SP vouches at boot only for the images of its firmware file that are
// authentic: a changed byte in one image, or a file signed with another key,
// is published as the invalid fill (a 3rd-party UEFI app's slot too).
TEST(PublishedCmacs, ImagesThatAreNotAuthenticAreMarkedInvalid) {
  vekar_test::FirmwareOptions o;
  o.uefi_apps = 1;
  const auto fw = vekar_test::build_sample_firmware(o);
  const std::vector<Bytes> cmacs = layout_cmacs(fw);
  const Bytes invalid(16, emu::kInvalidCmacFill);
  Bytes changed = fw.bytes;
  changed.at(fw.platform_app_offsets[1] + 0x400) ^= 1;  // in asym's code
  changed.at(fw.uefi_app_offsets[0] + 0x400) ^= 1;      // in uefi0's code
  put_file(kImages + "tevo1t.b01", changed);
  restart();
  EXPECT_EQ(file_bytes(kCalcFwFile), cmacs[0]);
  EXPECT_EQ(file_bytes(kCalcAppsFile), concat({cmacs[1], invalid, cmacs[3], cmacs[4], invalid, Bytes(32, 0)}));

  {
    vekar_test::ScopedSigningKey other(vekar_test::random_vendor_key());
    put_file(kImages + "tevo1t.b01", vekar_test::build_sample_firmware(o).bytes);
  }
  restart();
  EXPECT_EQ(file_bytes(kCalcFwFile), invalid);
  EXPECT_EQ(file_bytes(kCalcAppsFile), concat({Bytes(80, emu::kInvalidCmacFill), Bytes(32, 0)}));
}

TEST(PublishedCmacs, OverridesLastUntilCleared) {
  install_firmware(vekar_test::build_sample_firmware());
  restart();
  const Bytes own_fw = file_bytes(kCalcFwFile);
  const Bytes own_apps = file_bytes(kCalcAppsFile);
  emu::override_published_file(emu::PublishedFile::FwCmac, Bytes{1, 2, 3});
  emu::override_published_file(emu::PublishedFile::AppsCmac, Bytes{});
  EXPECT_EQ(file_bytes(kCalcFwFile), (Bytes{1, 2, 3}));
  restart();
  EXPECT_EQ(file_bytes(kCalcFwFile), (Bytes{1, 2, 3}));
  bool found = false;
  EXPECT_EQ(file_bytes(kCalcAppsFile, &found), Bytes{});
  // Tells an empty published file from a missing one.
  EXPECT_TRUE(found);
  emu::clear_published_overrides();
  EXPECT_EQ(file_bytes(kCalcFwFile), own_fw);
  EXPECT_EQ(file_bytes(kCalcAppsFile), own_apps);
}

TEST(PublishedCmacs, HandedOverTableIsComparedWithTheSpsOwn) {
  install_firmware(vekar_test::build_sample_firmware());
  restart();
  make_db_dirs();
  put_state(IAR_STATE_ACTIVATED);
  EXPECT_FALSE(emu::fw_cmac_table_matches_sp());
  const emu::CalculatedCmacs sp = emu::calculated_cmacs();
  put_file(kKivNvm + "tevo1t.mac", bytes(sp.firmware));
  for (size_t i = 0; i < kPackedApps.size(); ++i) put_file(kKivNvm + kPackedApps[i] + ".mac", bytes(sp.apps[i]));
  ASSERT_EQ(iar_load_kiv_firmware_cmac(), 0);
  EXPECT_TRUE(emu::fw_cmac_table_matches_sp());
  // The SP keeps the table in its storage.
  EXPECT_EQ(file_bytes(std::string(emu::sandbox::kSpStateDir) + "/fw_cmac_table"), *emu::firmware_cmac_table());

  // One differing entry is enough to break the match, once the changed record has been handed over
  // again.
  put_file(kKivNvm + "keym1t.mac", cmac(7));
  ASSERT_EQ(iar_load_kiv_firmware_cmac(), 0);
  EXPECT_FALSE(emu::fw_cmac_table_matches_sp());
}

}  // namespace
