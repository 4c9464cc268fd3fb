// Activation end to end against the emulated SP's IAR service: every record
// equals what the SP computes for the image, the commands the driver carried,
// the hand-overs of the shared buffer, and the SP's own state.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "emu/sandbox.h"
#include "vekar_platform/log_capture.h"

#include "iar/hash_helpers.h"
#include "iar_fixture.h"
#include "iar_support.h"
#include "vekar/vekar_driver.h"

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
    int len = vekar_test::elf_length(fw.bytes.data() + at, fw.bytes.data() + fw.bytes.size());
    EXPECT_GT(len, 0);
    out.emplace_back(fw.bytes.begin() + static_cast<long>(at), fw.bytes.begin() + static_cast<long>(at + len));
  }
  return out;
}

void put_record(const std::string& path, const Bytes& bytes) { ASSERT_TRUE(vekar_test::write_file(path, bytes)); }

// Both sides not activated, an empty database and the sample set installed.
void reset_both_sides() {
  emu::clear_reply_overrides();
  ASSERT_EQ(emu::set_sp_iar_state(0), 0);
  std::error_code ec;
  for (const std::string& dir : {kPersist, kKivNvm}) {
    std::filesystem::remove_all(dir, ec);
    ASSERT_FALSE(ec) << dir;
  }
  make_db_dirs();
  for (const auto& entry : std::filesystem::directory_iterator(kImages)) std::filesystem::remove_all(entry.path(), ec);
  install_images(vekar_test::sample_image_set());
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

// Every record of the sample set holds what the SP computes for its image.
void expect_sample_set_recorded() {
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
}

TEST_F(ActivationE2e, SampleSetRecordsTheSpsCmacsAndActivatesBothSides) {
  ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  EXPECT_EQ(emu::sp_iar_state(), 3u);
  expect_sample_set_recorded();

  const std::vector<uint32_t> cmds = {kInit, kSetBuf, kCalcCmac, kActivate};
  EXPECT_EQ(iar_commands_sent(), cmds);
  auto set_buf = emu::command_log(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE);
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
  // The SP's own state (3, not an INIT of an earlier run) ends the run.
  const std::vector<uint32_t> init_then_status = {kInit, kGetStatus};
  EXPECT_EQ(iar_commands_sent(), init_then_status);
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

// A run that ended after the SP took INIT, wherever it ended, is finished by
// the next activation, which asks the SP where it stands and goes on from
// there. Each kill point is set up as a killed run leaves it: the SP's
// service acts on the command and the run ends before it records what
// follows (the reply is changed, or the SP's state is set directly).
TEST_F(ActivationE2e, ARunKilledAfterInitIsFinishedByTheNextActivation) {
  emu::ReplyOverride refused;
  refused.word0 = 9;
  emu::ReplyOverride negative;
  negative.word0 = 0xFFFFFFF0u;
  struct Case {
    const char* what;
    std::function<void()> kill;  // leaves the database and both states as the kill would
    uint32_t sp_state;           // the SP's state after the kill
    std::optional<int32_t> state;
    std::vector<uint32_t> resumed;  // commands of the next activation
  };
  const Case cases[] = {
      {"after INIT, before this side's state",
       [] { ASSERT_EQ(emu::set_sp_iar_state(1), 0); },
       1, std::nullopt, {kInit, kGetStatus, kSetBuf, kCalcCmac, kActivate}},
      {"after SET_BUF",
       [&] {
         emu::override_next_iar_replies(kSetBuf, 1, refused);
         ASSERT_EQ(iar_activate(), 9);
       },
       1, IAR_STATE_INITIALIZED, {kGetStatus, kSetBuf, kCalcCmac, kActivate}},
      {"in the middle of the CMAC records",
       [&] {
         emu::override_next_iar_replies(kCalcCmac, 1, negative);
         ASSERT_EQ(iar_activate(), -16);
         // The first records were rewritten (with other values) when the kill came.
         put_record(kPersist + "tevo1t.mac", Bytes(16, 0x5a));
         put_record(kPersist + "nvm1t.mac", Bytes(16, 0x5b));
       },
       1, IAR_STATE_INITIALIZED, {kGetStatus, kSetBuf, kCalcCmac, kActivate}},
      {"after ACTIVATE, before this side's state",
       [&] {
         emu::override_next_iar_replies(kActivate, 1, refused);
         ASSERT_EQ(iar_activate(), 9);
       },
       3, IAR_STATE_INITIALIZED, {kGetStatus, kSetBuf, kCalcCmac}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_both_sides();
    c.kill();
    EXPECT_EQ(emu::sp_iar_state(), c.sp_state);
    EXPECT_EQ(file_state(), c.state);
    // Without a way out the boot check would refuse and apps load unchecked.
    EXPECT_EQ(iar_is_recovery_needed(), c.sp_state == 3 ? 1 : 0);

    emu::clear_command_log();
    vekar_platform::log_clear();
    ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
    EXPECT_EQ(iar_commands_sent(), c.resumed);
    EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
    EXPECT_EQ(emu::sp_iar_state(), 3u);
    expect_sample_set_recorded();
    EXPECT_TRUE(emu::dma_sync_balanced());
    EXPECT_EQ(vekar_test::count_logs_containing("[iar_activate_ex] resuming activation"), 1u);
  }
}

// Everything that can fail without the SP fails before INIT: the SP stays
// untouched, so nothing is left that a later run could not start over from.
TEST_F(ActivationE2e, WhatCanFailWithoutTheSpFailsBeforeInit) {
  const std::string app = kImages + "sampleapp1.sig";
  const Bytes fw = file_bytes(kImages + "tevo1t.b01");
  struct Case {
    const char* what;
    std::function<void()> break_it;
    const char* name;  // of one 3rd-party app (null: no app list)
    int result;
  };
  const Case cases[] = {
      {"missing firmware file", [] { ASSERT_EQ(unlink((kImages + "tevo1t.b01").c_str()), 0); }, nullptr, -ENODEV},
      {"damaged firmware file",
       [&] { ASSERT_TRUE(vekar_test::write_file(kImages + "tevo1t.b01", Bytes(fw.begin(), fw.begin() + 3000))); },
       nullptr, -EINVAL},
      {"firmware file that is a directory",
       [] {
         ASSERT_EQ(unlink((kImages + "tevo1t.b01").c_str()), 0);
         ASSERT_EQ(mkdir((kImages + "tevo1t.b01").c_str(), 0755), 0);
       },
       nullptr, -EISDIR},
      {"missing non-UEFI app", [] { ASSERT_EQ(unlink((kImages + "macch1t.sig").c_str()), 0); }, nullptr, -EINVAL},
      {"app name with a slash", [] {}, "a/b", -EINVAL},
      {"app name of 40 characters", [] {}, "0123456789012345678901234567890123456789", -EINVAL},
      {"persist partition too small for the image copies",
       [] { ASSERT_EQ(emu::sandbox::limit_partition(emu::sandbox::Partition::Persist, 256 << 10), 0); }, nullptr,
       -ENOSPC},
      {"KIV NVM partition too small for the move",
       [] { ASSERT_EQ(emu::sandbox::limit_partition(emu::sandbox::Partition::KivNvm, 256 << 10), 0); }, nullptr,
       -ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_both_sides();
    c.break_it();
    emu::clear_command_log();
    const char* paths[] = {app.c_str()};
    const char* names[] = {c.name};
    EXPECT_EQ(c.name != nullptr ? iar_activate_ex(paths, names, 1) : iar_activate(), c.result)
        << vekar_test::dump_logs();
    EXPECT_TRUE(iar_commands_sent().empty());
    EXPECT_EQ(emu::sp_iar_state(), 0u);
    EXPECT_EQ(file_state(), IAR_STATE_DISABLED);
    EXPECT_TRUE(emu::dma_sync_balanced());
    ASSERT_EQ(emu::sandbox::limit_partition(emu::sandbox::Partition::Persist, 0), 0);
    ASSERT_EQ(emu::sandbox::limit_partition(emu::sandbox::Partition::KivNvm, 0), 0);
  }
  EXPECT_EQ(vekar_test::count_logs_containing("[iar_activate_ex] not enough room on /mnt/vendor/kivnvm/iar_db/: "), 1u);
  EXPECT_EQ(vekar_test::count_logs_containing("[iar_activate_ex] not enough room on /mnt/vendor/persist/iar_db/: "), 1u);
}

}  // namespace
