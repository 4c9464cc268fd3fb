// Activation end to end against the emulated SP's IAR service: every record
// equals what the SP computes for the image, the commands the driver carried,
// the hand-overs of the shared buffer, and the SP's own state.
#include <gtest/gtest.h>
#include <string.h>

#include "iar/hash_helpers.h"
#include "iar_fixture.h"

namespace {

using namespace iar_test;
using vekar_test::HasLog;

constexpr uint32_t kDmaBufSync = 0x40086200;
constexpr const char* kPackedApps[4] = {"nvm1t", "asym1t", "crypt1t", "keym1t"};

Bytes record(const std::string& path) {
  bool found = false;
  Bytes b = file_bytes(path, &found);
  EXPECT_TRUE(found) << path;
  return b;
}

Bytes sp_cmac_of(const Bytes& image) {
  std::optional<emu::Cmac> c = emu::image_cmac(image);
  EXPECT_TRUE(c.has_value());
  return c ? Bytes(c->begin(), c->end()) : Bytes();
}

// The images packed in a firmware file, as the builder laid them out.
std::vector<Bytes> packed_images(const vekar_test::BuiltFirmware& fw) {
  std::vector<size_t> starts(fw.platform_app_offsets, fw.platform_app_offsets + 4);
  starts.insert(starts.end(), fw.uefi_app_offsets.begin(), fw.uefi_app_offsets.end());
  std::vector<Bytes> out;
  for (size_t at : starts) {
    int len = vekar::get_elf_size(fw.bytes.data() + at, fw.bytes.data() + fw.bytes.size());
    EXPECT_GT(len, 0);
    out.emplace_back(fw.bytes.begin() + static_cast<long>(at), fw.bytes.begin() + static_cast<long>(at + len));
  }
  return out;
}

class ActivationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    make_db_dirs();
    install_images(vekar_test::sample_image_set());
    ASSERT_EQ(emu::sp_iar_state(), 0u);
    emu::clear_command_log();
  }
};

TEST_F(ActivationE2e, SampleSetRecordsTheSpsCmacsAndActivatesBothSides) {
  ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  EXPECT_EQ(emu::sp_iar_state(), 3u);

  const Bytes fw = file_bytes(kImages + "tevo1t.b01");
  const Bytes macch = file_bytes(kImages + "macch1t.sig");
  // UEFI images (the firmware and its packed apps) are read from the KIV NVM
  // directory once activation has moved them; the non-UEFI app stays.
  EXPECT_EQ(record(kKivNvm + "tevo1t.mac"), sp_cmac_of(fw));
  EXPECT_EQ(record(kKivNvm + "tevo1t.hsh"), sha256(fw));
  EXPECT_EQ(record(kKivNvm + "tevo1t.b01"), fw);
  vekar_test::FirmwareOptions sample;
  const std::vector<Bytes> packed = packed_images(vekar_test::build_sample_firmware(sample));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(record(kKivNvm + kPackedApps[i] + ".mac"), sp_cmac_of(packed[i])) << kPackedApps[i];
    EXPECT_FALSE(exists(kKivNvm + kPackedApps[i] + ".hsh")) << kPackedApps[i];
  }
  EXPECT_EQ(record(kPersist + "macch1t.mac"), sp_cmac_of(macch));
  EXPECT_EQ(record(kPersist + "macch1t.hsh"), sha256(macch));
  EXPECT_EQ(record(kPersist + "macch1t.sig"), macch);

  const std::vector<uint32_t> cmds = {kInit, kSetBuf, kCalcCmac, kActivate};
  EXPECT_EQ(iar_commands_sent(), cmds);
  auto set_buf = emu::command_log(0x404853EEu);
  ASSERT_EQ(set_buf.size(), 1u);
  EXPECT_EQ(set_buf[0].ch_name, kIarCh);
  EXPECT_EQ(set_buf[0].payload.size(), 16u);
  EXPECT_EQ(set_buf[0].dma_offsets[0], 4u);
  EXPECT_GE(set_buf[0].dma_fds[0], 0);
  std::vector<uint64_t> flags;
  for (const auto& r : emu::command_log(kDmaBufSync)) {
    uint64_t f = 0;
    memcpy(&f, r.payload.data(), 8);
    flags.push_back(f);
  }
  const std::vector<uint64_t> pairs = {3, 7, 3, 7};
  EXPECT_EQ(flags, pairs);
  EXPECT_TRUE(emu::dma_sync_balanced());
}

TEST_F(ActivationE2e, CallersAppsFollowTheFixedImagesInTheSharedBuffer) {
  const std::string p1 = kImages + "sampleapp1.sig", p2 = kImages + "sampleapp2.sig";
  const char* paths[] = {p1.c_str(), p2.c_str()};
  const char* names[] = {"sampleapp1", "sampleapp2"};
  ASSERT_EQ(iar_activate_ex(paths, names, 2), 0) << vekar_test::dump_logs();
  for (int i = 0; i < 2; ++i) {
    const Bytes image = file_bytes(paths[i]);
    EXPECT_EQ(record(kPersist + names[i] + ".mac"), sp_cmac_of(image)) << names[i];
    EXPECT_EQ(record(kPersist + names[i] + ".hsh"), sha256(image)) << names[i];
  }
  // The SP still holds the buffer: its segments are the inventory's, in order.
  auto locks = emu::dma_locks();
  ASSERT_EQ(locks.size(), 1u);
  auto header = emu::read_locked_buffer(kIarCh, locks[0].fd, 0, 52);
  ASSERT_TRUE(header.has_value());
  uint32_t n;
  memcpy(&n, header->data() + 4, 4);
  ASSERT_EQ(n, 8u);
  const Bytes fw = file_bytes(kImages + "tevo1t.b01");
  std::vector<Bytes> images = {fw};
  for (const Bytes& b : packed_images(vekar_test::build_sample_firmware({}))) images.push_back(b);
  images.push_back(file_bytes(kImages + "macch1t.sig"));
  images.push_back(file_bytes(p1));
  images.push_back(file_bytes(p2));
  uint64_t at = 52;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t size;
    memcpy(&size, header->data() + 8 + 4 * i, 4);
    auto seg = emu::read_locked_buffer(kIarCh, locks[0].fd, at, size);
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(*seg, hash_segment_of(images[i])) << "segment " << i;
    at += size;
  }
}

TEST_F(ActivationE2e, TwoThirdPartyUefiAppsAreRecordedAsUefi0AndUefi1) {
  vekar_test::FirmwareOptions o;
  o.uefi_apps = 2;
  const vekar_test::BuiltFirmware fw = vekar_test::build_sample_firmware(o);
  ASSERT_TRUE(vekar_test::write_file(kImages + "tevo1t.b01", fw.bytes));
  ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
  const std::vector<Bytes> packed = packed_images(fw);
  EXPECT_EQ(record(kKivNvm + "uefi0.mac"), sp_cmac_of(packed[4]));
  EXPECT_EQ(record(kKivNvm + "uefi1.mac"), sp_cmac_of(packed[5]));
  EXPECT_EQ(record(kPersist + "macch1t.mac"), sp_cmac_of(file_bytes(kImages + "macch1t.sig")));
}

TEST_F(ActivationE2e, SecondActivationIsRefusedWithoutASingleCommand) {
  ASSERT_EQ(iar_activate(), 0);
  emu::clear_command_log();
  EXPECT_EQ(iar_activate(), -EINVAL);
  EXPECT_TRUE(emu::command_log().empty());
  EXPECT_EQ(emu::sp_iar_state(), 3u);
}

TEST_F(ActivationE2e, NegativeCalcCmacStatusIsReturnedAndLeavesStateOne) {
  emu::ReplyOverride negative;
  negative.word0 = 0xFFFFFFF0u;
  emu::override_next_iar_replies(emu::kIarCmdCalcCmac, 1, negative);
  EXPECT_EQ(iar_activate(), -16);
  EXPECT_EQ(file_state(), IAR_STATE_INITIALIZED);
  EXPECT_EQ(emu::sp_iar_state(), 1u);
  const std::vector<uint32_t> cmds = {kInit, kSetBuf, kCalcCmac};
  EXPECT_EQ(iar_commands_sent(), cmds);
  EXPECT_TRUE(emu::dma_sync_balanced());
}

TEST_F(ActivationE2e, RefusedInitIsReturnedAndLeavesStateZero) {
  // The SP is already activated, so it refuses INIT.
  ASSERT_EQ(emu::set_sp_iar_state(3), 0);
  EXPECT_EQ(iar_activate(), static_cast<int>(emu::kIarStatusWrongState));
  EXPECT_EQ(file_state(), IAR_STATE_DISABLED);
  const std::vector<uint32_t> init_only = {kInit};
  EXPECT_EQ(iar_commands_sent(), init_only);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_initialize_cmd] error from KIV [0x14e1].\n"));
}

TEST_F(ActivationE2e, AnUnwrittenCmacSlotLeavesThatImageWithoutACmac) {
  emu::skip_next_cmac_slot(2);
  ASSERT_EQ(iar_activate(), 0);
  EXPECT_FALSE(exists(kKivNvm + "asym1t.mac"));
  EXPECT_FALSE(exists(kPersist + "asym1t.mac"));
  EXPECT_TRUE(exists(kKivNvm + "crypt1t.mac"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[iar_read_cmac_from_shared_buf] iar_db_store_image_cmac(asym1t) Failed. val: [-22]. continue anyway\n"));
}

}  // namespace
