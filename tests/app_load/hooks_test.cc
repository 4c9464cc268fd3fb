// The IAR hooks around an app load, over the database files.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "app_load_fixture.h"
#include "emu/control.h"
#include "iar/hash_helpers.h"

namespace {

using namespace app_load_test;
using vekar_test::read_file;

// Calls the two IAR hooks directly, with no load request between them, and judges them by return
// code, CMAC buffer, log lines and the record files under kPersist. The fixture tests run in state
// 3, where the hooks act, and seed records through the iar_db_store calls. The pre-load hook
// compares the image's SHA-256 with the stored hash before it hands out the stored CMAC; a refused
// image leaves its hash and hash segment as pending records. The post-load hook takes the stored
// and the calculated CMAC with the SP's error code, and replaces the record only after -15 with
// different, non-zero bytes.
const Bytes kImage = vekar_test::build_app_image({.label = "hooked"});
const Bytes kCmac(16, 0x3C);

class Hooks : public ::testing::Test {
 protected:
  // Of the states used in these tests only 3 makes the hooks act; HooksNotActivated shows that 0,
  // 1, 7 and an unset state let every app pass unchecked.
  void SetUp() override { set_iar_state(3); }
  // Records of an app that the database knows.
  void know(const std::string& name, const Bytes& image, const Bytes& cmac = kCmac) {
    Bytes hash = sha256(image);
    // A failed ASSERT in a void helper leaves only the helper: the test is marked as failed but
    // goes on without the records.
    ASSERT_EQ(iar_db_store_image_hash(name.c_str(), hash.data(), hash.size(), true), 0);
    ASSERT_EQ(iar_db_store_image_cmac(name.c_str(), cmac.data(), cmac.size()), 0);
  }
  // The hook is given no length for cmac, so the buffer must hold 16 bytes; tests fill it with
  // zeros to see whether it was written.
  int pre(const std::string& name, const Bytes& image, uint8_t* cmac) {
    return iar_handle_pre_app_load(name.c_str(), image.data(), image.size(), cmac);
  }
};

TEST(HooksNotActivated, NothingReadAndNothingStored) {
  // -1 means that no state is stored at all. It has to come first, because the later rounds store
  // one; an unset state reads as disabled.
  for (int32_t state : {-1, 0, 1, 7}) {
    if (state >= 0) {
      set_iar_state(state);
    }
    // Each round needs an empty log, or the messages of the round before would satisfy the checks
    // below.
    vekar_platform::log_clear();
    Bytes cmac(16, 0);
    EXPECT_EQ(iar_handle_pre_app_load("sampleapp1", kImage.data(), kImage.size(), cmac.data()), 0);
    EXPECT_EQ(cmac, Bytes(16, 0));
    EXPECT_LOG(ANDROID_LOG_INFO, kIarTag, "[iar_handle_pre_app_load] IAR is NOT Activated.\n");
    // Error -15 with two different CMACs is the input that makes the hook store a CMAC in state 3,
    // so here the state alone prevents it.
    EXPECT_EQ(iar_handle_post_app_load("sampleapp1", cmac.data(), kCmac.data(), -15), 0);
    EXPECT_LOG(ANDROID_LOG_INFO, kIarTag, "[iar_handle_post_app_load] IAR not activated");
    EXPECT_EQ(vekar_test::count_logs_containing("getting"), 0u) << "a record was read";
    if (state < 0) {
      EXPECT_LOG(ANDROID_LOG_DEBUG, kIarTag, "[iar_get_state] Can't get iar_state, return DISABLED");
    }
  }
  EXPECT_FALSE(file_exists(kPersist + "sampleapp1.mac"));
}

TEST_F(Hooks, KnownImageGetsItsStoredCmac) {
  know("sampleapp1", kImage);
  Bytes cmac(16, 0);
  EXPECT_EQ(pre("sampleapp1", kImage, cmac.data()), 0);
  EXPECT_EQ(cmac, kCmac);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIarTag, "[iar_handle_pre_app_load] IAR is Activated.\n");
}

TEST_F(Hooks, ChangedImageIsRefusedAndRecordedAsPending) {
  know("sampleapp1", kImage);
  Bytes changed = kImage;
  // One flipped bit in the last byte changes the hash but leaves the ELF header readable, so the
  // hash segment can still be extracted for the pending record.
  changed[changed.size() - 1] ^= 1;
  Bytes cmac(16, 0);
  EXPECT_EQ(pre("sampleapp1", changed, cmac.data()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIarTag,
             "[iar_handle_pre_app_load] sampleapp1: Calculated hash different stored hash, app will not be loaded");
  // The new hash goes to its own file, .hsh.new, so a refused image cannot replace the hash that
  // later loads are compared with.
  EXPECT_EQ(read_file(kPersist + "sampleapp1.hsh.new"), sha256(changed));
  Bytes seg(8192);
  int n = get_segment_from_elf(changed.data(), changed.size(), seg.data(), seg.size(), 0, HASH_SEG_FLAGS);
  ASSERT_GT(n, 0);
  // Cut to the length returned, since the unused rest of the 8192 bytes would make the comparison
  // with the file fail.
  seg.resize(static_cast<size_t>(n));
  EXPECT_EQ(read_file(kPersist + "sampleapp1.hsg"), seg);
  EXPECT_EQ(read_file(kPersist + "sampleapp1.hsh"), sha256(kImage)) << "the current hash stays";
}

TEST_F(Hooks, MissingOrShortRecordsRefuseWithENOENT) {
  struct Case {
    const char* what;
    bool hash;
    Bytes cmac;  // empty: none stored
  } cases[] = {{"no hash", false, kCmac}, {"no cmac", true, {}}, {"15-byte cmac", true, Bytes(15, 0x3C)}};
  for (const auto& c : cases) {
    // Gives app_n16, app_h0 and app_h15: a separate name for each case, so that no case finds the
    // records of another.
    const std::string name = std::string("app_") + (c.hash ? "h" : "n") + std::to_string(c.cmac.size());
    if (c.hash) {
      Bytes hash = sha256(kImage);
      ASSERT_EQ(iar_db_store_image_hash(name.c_str(), hash.data(), 32, true), 0);
    }
    if (!c.cmac.empty()) {
      ASSERT_EQ(iar_db_store_image_cmac(name.c_str(), c.cmac.data(), c.cmac.size()), 0);
    }
    Bytes cmac(16, 0);
    // The caller gets -ENOENT in all three cases; the database's own code, such as -14 for the
    // short CMAC, appears only in the log.
    EXPECT_EQ(pre(name, kImage, cmac.data()), -ENOENT) << c.what;
    EXPECT_TRUE(file_exists(kPersist + name + ".hsh.new")) << c.what;
    EXPECT_TRUE(file_exists(kPersist + name + ".hsg")) << c.what;
  }
  EXPECT_LOG(ANDROID_LOG_ERROR, kIarTag,
             "[iar_handle_pre_app_load] Hash for app_n16 was not found or has invalid size, app will not be "
             "loaded. ret [-2]");
  // A CMAC record of the wrong size is refused as damaged by the database.
  EXPECT_LOG(ANDROID_LOG_ERROR, kIarTag,
             "[iar_handle_pre_app_load] Cmac for app_h15 was not found or has invalid size, app will not be "
             "loaded. ret [-14]");
}

TEST_F(Hooks, PendingDataFailureKeepsTheRefusal) {
  Bytes junk(64, 0x11);  // no ELF image: no hash segment to record
  Bytes cmac(16, 0);
  // The missing hash record decides the result. The -22 from create_iar_data is logged and does
  // not replace it.
  EXPECT_EQ(iar_handle_pre_app_load("junkapp", junk.data(), junk.size(), cmac.data()), -ENOENT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIarTag, "[create_iar_data] getting FW hash segment failed [-22].\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kIarTag, "[iar_handle_pre_app_load] create_iar_data failed. ret [-22]");
}

// The platform's non-UEFI app needs no hash record. Only the full name
// counts: with the process-wide firmware characters still unset, a 3rd-party
// "macch2t" (firmware tevo1t) is checked like any other app.
TEST_F(Hooks, OnlyThePlatformsOwnAppSkipsTheHashCheck) {
  ASSERT_EQ(vekar::g_soc_ver, 0);
  // Both names get a CMAC but no hash, so whether the hash check is skipped is the only difference
  // between the two loads.
  ASSERT_EQ(iar_db_store_image_cmac("macch1t", kCmac.data(), 16), 0);
  ASSERT_EQ(iar_db_store_image_cmac("macch2t", kCmac.data(), 16), 0);
  Bytes cmac(16, 0);
  EXPECT_EQ(pre("macch1t", kImage, cmac.data()), 0);
  EXPECT_EQ(cmac, kCmac);
  EXPECT_EQ(pre("macch2t", kImage, cmac.data()), -ENOENT);
  EXPECT_EQ(pre("macch", kImage, cmac.data()), -ENOENT);
  EXPECT_EQ(vekar::g_soc_ver, 0) << "the process-wide characters are left alone";
  EXPECT_EQ(vekar::g_fw_type, 0);

  uint8_t flag = 7;
  // A name that goes on after "macch1t" still sets the flag. Starting from 7 shows that both
  // answers, 1 and 0, are really written.
  EXPECT_EQ(is_non_uefi_gex_app("macch1t_x", &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(is_non_uefi_gex_app("sampleapp1", &flag), 0);
  EXPECT_EQ(flag, 0);
}

TEST_F(Hooks, UnreadableFirmwareNameRefusesTheApp) {
  emu::remove_firmware_name_file();
  uint8_t flag = 7;
  EXPECT_EQ(is_non_uefi_gex_app("macch1t", &flag), -EINVAL);
  EXPECT_EQ(flag, 0);
  Bytes cmac(16, 0);
  // No record is stored for this app, yet the result is not -ENOENT: the firmware name is checked
  // before the records count.
  EXPECT_EQ(pre("macch1t", kImage, cmac.data()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIarTag, "[iar_handle_pre_app_load] failed checking if macch1t is gex app, exit");
}

TEST_F(Hooks, PostLoadStoresADifferentCmacAfterAnIarError) {
  const Bytes placeholder(16, 0xA5);
  ASSERT_EQ(iar_db_store_image_cmac("sampleapp1", placeholder.data(), 16), 0);
  Bytes calc(16, 0);
  // Bytes 1 to 16 make the word order visible in the log: 01 02 03 04 is printed as 0x4030201, a
  // little-endian 32-bit word.
  for (int i = 0; i < 16; ++i) calc[i] = static_cast<uint8_t>(i + 1);
  // Another error code or the same CMAC: nothing stored.
  EXPECT_EQ(iar_handle_post_app_load("sampleapp1", placeholder.data(), calc.data(), -14), 0);
  // -14 is printed as an unsigned 32-bit value: 0x100000000 - 14 = 0xfffffff2.
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIarTag, "[iar_handle_post_app_load] no IAR error, resp_error [0xfffffff2]");
  EXPECT_EQ(iar_handle_post_app_load("sampleapp1", placeholder.data(), placeholder.data(), -15), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIarTag,
             "[iar_handle_post_app_load] app file [sampleapp1] stored and calculated cmac are the same.");
  // The calls that must not store run before the one that does, so the untouched placeholder
  // proves both of them.
  EXPECT_EQ(read_file(kPersist + "sampleapp1.mac"), placeholder);
  // An all-zero calculated CMAC is not stored.
  EXPECT_EQ(iar_handle_post_app_load("sampleapp1", placeholder.data(), Bytes(16, 0).data(), -15), -EFAULT);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIarTag,
             "[iar_handle_post_app_load] kiv calculated cmac: [0x0] [0x0] [0x0] [0x0], not storing cmac");
  // A different one is.
  EXPECT_EQ(iar_handle_post_app_load("sampleapp1", placeholder.data(), calc.data(), -15), 0);
  EXPECT_EQ(read_file(kPersist + "sampleapp1.mac"), calc);
  EXPECT_LOG(ANDROID_LOG_INFO, kIarTag, "[iar_handle_post_app_load] cmac mismatch, store new cmac for [sampleapp1]");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIarTag,
             "[iar_handle_post_app_load] kiv calced cmac: [0x4030201] [0x8070605] [0xc0b0a09] [0x100f0e0d]");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIarTag,
             "[iar_handle_post_app_load] kiv stored cmac: [0xa5a5a5a5] [0xa5a5a5a5] [0xa5a5a5a5] [0xa5a5a5a5]");
}

}  // namespace
