// Activation against a scripted IAR service: the command sequence, the state
// changes, the records, the CPU hand-overs of the shared buffer and every
// refusal and failure with the state it leaves.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "iar/hash_helpers.h"
#include "fsync_log.h"
#include "iar_fixture.h"
#include "timing.h"
#include "iar_support.h"

namespace {

using namespace iar_test;
using vekar_test::HasLog;

// Runs iar_activate and iar_activate_ex against a scripted service on the IAR channel and checks
// the result against the state file, the database records, the commands sent and the DMA sync log.
// The Activation fixture prepares directories and images, attaches the service, and clears the
// command log last so that a test counts just its own traffic. Replies must be queued before
// activation is called, because the service takes the oldest queued reply when the matching
// command arrives.
constexpr uint32_t kDmaBufSync = 0x40086200;

// The flags of every DMA-buffer synchronisation, in order (3 start, 7 end).
std::vector<uint64_t> sync_flags() {
  std::vector<uint64_t> out;
  for (const auto& r : emu::command_log(kDmaBufSync)) {
    uint64_t f = 0;
    // A payload under 8 bytes still adds an entry, with flag 0, so it shows up as a mismatch in
    // the compared list.
    if (r.payload.size() >= 8) memcpy(&f, r.payload.data(), 8);
    out.push_back(f);
  }
  return out;
}

Bytes cmac_record(const std::string& name) {
  Bytes b(16);
  int n = iar_db_get_image_cmac(name.c_str(), b.data(), b.size());
  // An error or a zero length becomes an empty vector, which is how the tests recognise an absent
  // record.
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    make_db_dirs();
    install_images(vekar_test::sample_image_set());
    sp_.attach();
    emu::clear_command_log();
  }
  // The hash segments of the sample set, in the inventory's order.
  std::vector<std::pair<std::string, Bytes>> expected_segments(bool with_apps) {
    const Bytes fw = file_bytes(kImages + "tevo1t.b01");
    std::vector<std::pair<std::string, Bytes>> out;
    out.push_back({"tevo1t", hash_segment_of(fw)});
    // The firmware's own ELF sits at offset 0 and the packed apps follow back to back. The first
    // pass therefore skips the firmware and lands on nvm1t, and each later pass skips the app just
    // recorded. The names must stay in packing order.
    size_t at = 0;
    const char* packed[] = {"nvm1t", "asym1t", "crypt1t", "keym1t"};
    for (const char* n : packed) {
      at += static_cast<size_t>(vekar_test::elf_length(fw.data() + at, fw.data() + fw.size()));
      // The slice runs to the end of the file, past this app, so the segment lookup has to go by
      // the ELF at its front.
      Bytes rest(fw.begin() + static_cast<long>(at), fw.end());
      out.push_back({n, hash_segment_of(rest)});
    }
    out.push_back({"macch1t", hash_segment_of(file_bytes(kImages + "macch1t.sig"))});
    if (with_apps) {
      out.push_back({"sampleapp1", hash_segment_of(file_bytes(kImages + "sampleapp1.sig"))});
      out.push_back({"sampleapp2", hash_segment_of(file_bytes(kImages + "sampleapp2.sig"))});
    }
    return out;
  }
  void expect_cmacs_of(const std::vector<std::pair<std::string, Bytes>>& segs) {
    // Checked first because the loop indexes both lists. Each image is then compared twice: the
    // segment the service found in the buffer, and the CMAC the library stored under that name. A
    // record filed under a neighbour's name fails the second check.
    ASSERT_EQ(sp_.segments().size(), segs.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(sp_.segments()[i], segs[i].second) << segs[i].first;
      EXPECT_EQ(cmac_record(segs[i].first),
                ScriptedIarService::cmac_of(segs[i].second.data(), segs[i].second.size()))
          << segs[i].first;
    }
  }
  // The attached handler keeps a pointer to this object. gtest builds a new fixture for each test,
  // so queued replies and captured segments do not carry over.
  ScriptedIarService sp_;
};

TEST_F(Activation, SampleSetIsActivatedWithEveryRecordAndThreeHandOvers) {
  ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  const std::vector<uint32_t> cmds = {kInit, kSetBuf, kCalcCmac, kActivate};
  EXPECT_EQ(iar_commands_sent(), cmds);
  expect_cmacs_of(expected_segments(false));
  // UEFI images' records are read from the KIV NVM directory, the non-UEFI
  // app's from the persist directory.
  const Bytes fw = file_bytes(kImages + "tevo1t.b01");
  EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.hsh"), sha256(fw));
  EXPECT_EQ(file_bytes(kKivNvm + "tevo1t.b01"), fw);
  EXPECT_TRUE(exists(kKivNvm + "nvm1t.mac"));
  const Bytes macch = file_bytes(kImages + "macch1t.sig");
  EXPECT_EQ(file_bytes(kPersist + "macch1t.hsh"), sha256(macch));
  EXPECT_EQ(file_bytes(kPersist + "macch1t.sig"), macch);
  EXPECT_TRUE(exists(kPersist + "macch1t.mac"));
  // One start and end pair brackets the filling of the buffer, the other the reading of the CMACs.
  // Between them the CPU has given the buffer up, so the service can work on it.
  const std::vector<uint64_t> pairs = {3, 7, 3, 7};
  EXPECT_EQ(sync_flags(), pairs);
  EXPECT_TRUE(emu::dma_sync_balanced());
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[iar_activate_ex] ===== IAR Activation sequence -end- ===="));
  // Index 5 follows from the inventory order: tevo1t is 0, the four packed apps are 1 to 4, and
  // the non-UEFI app comes next.
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag, "[iar_activate_ex] image name[5] [macch1t]"));
}

TEST_F(Activation, CallersAppsAreRecordedAfterTheFixedImages) {
  const std::string p1 = kImages + "sampleapp1.sig", p2 = kImages + "sampleapp2.sig";
  const char* paths[] = {p1.c_str(), p2.c_str()};
  const char* names[] = {"sampleapp1", "sampleapp2"};
  ASSERT_EQ(iar_activate_ex(paths, names, 2), 0) << vekar_test::dump_logs();
  // The comparison goes by position, so the caller's apps must be segments 6 and 7, in the order
  // they were passed.
  expect_cmacs_of(expected_segments(true));
  EXPECT_EQ(file_bytes(kPersist + "sampleapp1.hsh"), sha256(file_bytes(p1)));
  EXPECT_EQ(file_bytes(kPersist + "sampleapp2.hsh"), sha256(file_bytes(p2)));
}

// (From IAR_STATE_INITIALIZED an earlier run is resumed: activation_e2e_test.)
TEST_F(Activation, RunsOnlyFromTheDisabledStateAndThenSendsNothing) {
  for (int32_t state : {IAR_STATE_ACTIVATED, IAR_STATE_EOL}) {
    put_state(state);
    emu::clear_command_log();
    vekar_platform::log_clear();
    EXPECT_EQ(iar_activate(), -EINVAL) << state;
    EXPECT_TRUE(iar_commands_sent().empty());
    EXPECT_TRUE(emu::command_log().empty()) << "nothing allocated or sent";
    EXPECT_EQ(file_state(), state);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_activate_ex] invalid iar_state [" + std::to_string(state) + "]"));
  }
}

TEST_F(Activation, ASecondActivationIsRefused) {
  ASSERT_EQ(iar_activate(), 0);
  // Drops the commands of the successful first run, so that an empty log proves the second one
  // sent nothing.
  emu::clear_command_log();
  EXPECT_EQ(iar_activate(), -EINVAL);
  EXPECT_TRUE(emu::command_log().empty());
}

TEST_F(Activation, AppListMustBeWhollyGivenOrAbsentAndEveryPathMustExist) {
  const std::string p1 = kImages + "sampleapp1.sig";
  const char* paths[] = {p1.c_str()};
  const char* names[] = {"sampleapp1"};
  const char* null_path[] = {nullptr};
  const char* missing[] = {"/vendor/firmware_mnt/image/none.sig"};
  struct Case {
    const char* what;
    const char** paths;
    const char** names;
    uint32_t count;
    int result;
    const char* message;
  };
  // Each row breaks one rule of the app list. Two arrays with a count of 0 are refused as well,
  // not taken as an empty list.
  const Case cases[] = {
      {"count without paths", nullptr, names, 1, -EINVAL, "[iar_activate_ex] Invalid apps param"},
      {"count without names", paths, nullptr, 1, -EINVAL, "[iar_activate_ex] Invalid apps param"},
      {"arrays without count", paths, names, 0, -EINVAL, "[iar_activate_ex] Invalid apps param"},
      {"null path", null_path, names, 1, -EINVAL, "[iar_activate_ex] NULL file_name [i = 0]"},
      {"missing file", missing, names, 1, -ENOENT,
       "[iar_activate_ex] file /vendor/firmware_mnt/image/none.sig does not exist, exiting IAR activation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Three rows expect the same message, so a line left by an earlier row would hide a missing
    // one.
    vekar_platform::log_clear();
    EXPECT_EQ(iar_activate_ex(c.paths, c.names, c.count), c.result);
    EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, c.message));
    // Refused before the state is read (an unreadable state would be reset).
    EXPECT_FALSE(exists(kStateFile));
    EXPECT_TRUE(emu::command_log().empty());
  }
}

TEST_F(Activation, MissingStateIsResetToDisabledFirst) {
  // No state file exists at this point. Refusing INIT stops the run early, so the state read
  // afterwards is the default that was written and not a later one.
  sp_.reply_status(kInit, 0x77);
  EXPECT_EQ(iar_activate(), 0x77);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_activate_ex] Can't get iar_state, set to default"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_initialize_cmd] error from KIV [0x77].\n"));
  // A refused INIT leaves the state at 0 and ends the run once the SP's own
  // state shows it holds no INIT from an earlier run.
  EXPECT_EQ(file_state(), IAR_STATE_DISABLED);
  // The scripted GET_STATUS reply is the bare success word 0x14D8. Its upper 16 bits, where the SP
  // reports its state, are zero, so there is nothing to resume.
  const std::vector<uint32_t> init_then_status = {kInit, kGetStatus};
  EXPECT_EQ(iar_commands_sent(), init_then_status);
  EXPECT_TRUE(emu::dma_sync_balanced());
}

// A run the SP refuses at INIT or SET_BUF writes no record and no copy: the
// database of an earlier activation, with the images updated since, stays
// byte for byte as it was. (A missing state file is first reset to 0.)
TEST_F(Activation, RefusedInitOrSetBufLeavesTheDatabaseAsItWas) {
  ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
  vekar_test::FirmwareOptions o;
  o.uefi_apps = 1;
  ASSERT_TRUE(vekar_test::write_file(kImages + "tevo1t.b01", vekar_test::build_sample_firmware(o).bytes));
  ASSERT_TRUE(vekar_test::write_file(kImages + "macch1t.sig", vekar_test::build_app_image({.label = "macch1t v2"})));
  struct Case {
    const char* what;
    uint32_t cmd;
    uint32_t status;
    bool state_file;
  };
  const Case cases[] = {
      {"INIT refused, state file lost", kInit, 0x14E1, false},
      {"INIT refused, state 0", kInit, 0x14E1, true},
      {"SET_BUF refused", kSetBuf, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.state_file) {
      put_state(IAR_STATE_DISABLED);
    } else {
      ASSERT_EQ(unlink(kStateFile.c_str()), 0);
    }
    std::map<std::string, Bytes> before = db_snapshot();
    sp_.reply_status(c.cmd, c.status);
    EXPECT_EQ(iar_activate(), static_cast<int>(c.status));
    std::map<std::string, Bytes> after = db_snapshot();
    if (!c.state_file) {
      Bytes zero(4, 0);
      EXPECT_EQ(after[kStateFile], zero);
      after.erase(kStateFile);
    }
    if (c.cmd == kSetBuf) {
      // This side recorded that the SP took INIT, and nothing else.
      Bytes one = {1, 0, 0, 0};
      EXPECT_EQ(after[kStateFile], one);
      after[kStateFile] = before[kStateFile];
    }
    EXPECT_EQ(after, before);
  }
}

// The records of each step are made durable together: one flush of the file
// system for the new contents, then one per directory for the renames, not a
// flush of the file and of its directory for every record.
TEST_F(Activation, FlushesEachStepsRecordsTogether) {
  put_state(IAR_STATE_DISABLED);
  vekar_test::FsyncLog log;
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
  // State 1, the inventory's records and the CMACs: one flush of each
  // partition, their renames left unflushed; then state 3 and the move's
  // copies, with the persist directory (so that those renames are durable
  // before state 3's), then the KIV NVM directory before the move's
  // removals, which need none. Five in all (three where both directories
  // share a file system), where every record and copy once took a flush of
  // its own and one of its directory (41).
  const std::string persist = kPersist.substr(0, kPersist.size() - 1);
  const std::string kivnvm = kKivNvm.substr(0, kKivNvm.size() - 1);
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"syncfs " + kivnvm, "syncfs " + persist, "syncfs " + kivnvm,
                                                   "dir " + persist, "dir " + kivnvm}));
}

TEST_F(Activation, StatusWordsOfEachCommand) {
  struct Case {
    const char* what;
    uint32_t cmd;
    uint32_t status;
    int result;
    int32_t state;
    size_t commands;  // IAR commands sent
  };
  // The commands do not judge their status alike. SET_BUF and ACTIVATE fail on a positive word
  // such as 5 or 9, while CALC_CMAC fails only when the word is negative as a signed number:
  // 0xFFFFFFF0 is -16, but 5 passes. INIT and ACTIVATE also accept 0. The command count shows
  // where the run stopped.
  const Case cases[] = {
      {"INIT answered 0 goes on", kInit, 0, 0, IAR_STATE_ACTIVATED, 4},
      {"SET_BUF refused", kSetBuf, 5, 5, IAR_STATE_INITIALIZED, 2},
      {"CALC_CMAC negative", kCalcCmac, 0xFFFFFFF0u, -16, IAR_STATE_INITIALIZED, 3},
      {"CALC_CMAC positive is passed over", kCalcCmac, 5, 0, IAR_STATE_ACTIVATED, 4},
      {"ACTIVATE answered 0 goes on", kActivate, 0, 0, IAR_STATE_ACTIVATED, 4},
      {"ACTIVATE refused", kActivate, 9, 9, IAR_STATE_INITIALIZED, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row leaves state 1 or the activated state, which would make this run resume or
    // be refused instead of starting afresh.
    put_state(IAR_STATE_DISABLED);
    emu::clear_command_log();
    // Each row's run sends the scripted command once and so uses up the reply, leaving none for
    // the next row.
    sp_.reply_status(c.cmd, c.status);
    EXPECT_EQ(iar_activate(), c.result);
    EXPECT_EQ(file_state(), c.state);
    EXPECT_EQ(iar_commands_sent().size(), c.commands);
    EXPECT_TRUE(emu::dma_sync_balanced());
  }
  // The log is not cleared between rows, so the messages of the refused rows can still be found
  // here.
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_calc_cmac_cmd] iar calc cmac cmd failed [-16].\n"));
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_active_cmd] iar active cmd failed [9].\n"));
}

TEST_F(Activation, AZeroCmacLeavesOneImageWithoutARecord) {
  // Segment 1 is nvm1t, since the firmware is segment 0. An all-zero CMAC counts as not computed:
  // that image gets no record, but the run still succeeds.
  sp_.zero_cmac(1);
  ASSERT_EQ(iar_activate(), 0);
  EXPECT_TRUE(cmac_record("nvm1t").empty());
  EXPECT_FALSE(cmac_record("asym1t").empty());
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
}

// The inventory runs before INIT: a failing phase ends the run with nothing
// sent to the SP, so the state stays at 0.
TEST_F(Activation, FailedPhaseEndsTheRunBeforeInitAndReleasesTheBuffer) {
  ASSERT_EQ(unlink((kImages + "tevo1t.b01").c_str()), 0);
  EXPECT_EQ(iar_activate(), -ENODEV);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_activate_ex] failed to handle fw iar info"));
  EXPECT_EQ(file_state(), IAR_STATE_DISABLED);
  EXPECT_TRUE(iar_commands_sent().empty());
  // CPU access opened for the fill is ended before the buffer is released.
  const std::vector<uint64_t> pairs = {3, 7};
  // A full run shows two pairs. The second is absent here because no CMACs were ever computed to
  // read back.
  EXPECT_EQ(sync_flags(), pairs);
  EXPECT_TRUE(emu::dma_sync_balanced());
}

TEST_F(Activation, NoIarServerFailsAfterAboutOneSecond) {
  // Removes the service that SetUp attached, so INIT has no receiver on the channel.
  ASSERT_TRUE(emu::remove_sp_app(kIarCh));
  int ret = 0;
  double s = vekar_test::seconds_of([&] { ret = iar_activate(); });
  EXPECT_EQ(ret, -EFAULT);
  // The lower bound proves that the library waits for the server before giving up, and the upper
  // one leaves room for a slow machine.
  EXPECT_GE(s, 1.0);
  EXPECT_LT(s, 3.0);
  EXPECT_EQ(file_state(), IAR_STATE_DISABLED);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, "[iar_send_cmd] IAR CMD [INIT] FAILED!"));
}

}  // namespace
