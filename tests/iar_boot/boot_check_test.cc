// The boot check over the CMACs that the SP published: end of life, nothing
// to do, everything to store, and the published files' edge cases.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <vekar_base/unique_fd.h>

#include <algorithm>
#include <map>

#include "boot_fixture.h"
#include "fsync_log.h"

namespace {

using namespace boot_test;

// The firmware's CMAC and the seven entries of the apps file (nvm, asym,
// crypt, keym, uefi0, uefi1, uefi2); an absent UEFI app's entry is zero.
struct Cmacs {
  Bytes fw = cmac(1);
  std::vector<Bytes> apps = {cmac(2), cmac(3), cmac(4), cmac(5), cmac(6), Bytes(16, 0), Bytes(16, 0)};
  Bytes apps_file() const {
    Bytes out;
    for (const Bytes& a : apps) out.insert(out.end(), a.begin(), a.end());
    return out;
  }
  // What the utility device must be handed: the firmware's, then the apps'.
  Bytes table() const { return concat({fw, apps_file()}); }
};

const std::vector<std::string>& app_names() {
  static const std::vector<std::string> names = {"nvm1t", "asym1t", "crypt1t", "keym1t", "uefi0", "uefi1", "uefi2"};
  return names;
}

class BootCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    make_db_dirs();
    sp_.attach();
    ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);  // what recovery asks first
    put_state(IAR_STATE_ACTIVATED);
    publish_all(sp_cmacs_);
    emu::clear_command_log();
  }
  // The database as activation leaves it when the SP's CMACs are these.
  void store_all(const Cmacs& c) {
    put_file(kKivNvm + "tevo1t.mac", c.fw);
    for (size_t i = 0; i < 7; ++i) {
      if (c.apps[i] != Bytes(16, 0)) put_file(kKivNvm + app_names()[i] + ".mac", c.apps[i]);
    }
  }
  void publish_all(const Cmacs& c) {
    publish(emu::PublishedFile::FwCmac, c.fw);
    publish(emu::PublishedFile::AppsCmac, c.apps_file());
  }
  // Every CMAC record, by file name, in both directories.
  std::map<std::string, Bytes> records() {
    std::map<std::string, Bytes> out;
    for (const std::string& dir : {kPersist, kKivNvm}) {
      for (const std::string& name : std::vector<std::string>{"tevo1t", "nvm1t", "asym1t", "crypt1t", "keym1t",
                                                               "uefi0", "uefi1", "uefi2"}) {
        bool found = false;
        Bytes b = file_bytes(dir + name + ".mac", &found);
        if (found) out[dir + name] = b;
      }
    }
    return out;
  }

  StatusService sp_{0x00030000};
  Cmacs sp_cmacs_;
};

TEST_F(BootCheck, EqualCmacsWriteNothingAndHandNothingOver) {
  store_all(sp_cmacs_);
  const auto before = records();
  ASSERT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  EXPECT_EQ(records(), before);
  EXPECT_EQ(fw_cmac_handovers(), 0u);
  EXPECT_EQ(iar_commands_sent(), std::vector<uint32_t>{kGetStatus});
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag,
             "[compare_and_store_kiv_uefi_cmac] image [tevo1t] stored and calculated cmac are the same.");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag,
             "[compare_and_store_kiv_uefi_cmac] image [uefi0] stored and calculated cmac are the same.");
  // uefi1 is absent: not looked at.
  EXPECT_EQ(vekar_test::count_logs_containing("image [uefi1]"), 0u);
}

TEST_F(BootCheck, AfterRecoveryStoresEveryPublishedCmacAndHandsOverOneTable) {
  install_sample_images();
  ASSERT_EQ(iar_perform_recovery(), 0);
  vekar_platform::log_clear();
  ASSERT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();

  EXPECT_EQ(stored_cmac("tevo1t"), sp_cmacs_.fw);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(stored_cmac(app_names()[i]), sp_cmacs_.apps[i]) << app_names()[i];
  // Absent uefi1 and uefi2 keep the placeholder; everything was moved to the
  // KIV NVM directory.
  EXPECT_EQ(stored_cmac("uefi1"), placeholder(16));
  for (const auto& [path, bytes] : records()) EXPECT_NE(path.rfind(kPersist, 0), 0u) << path;

  ASSERT_EQ(fw_cmac_handovers(), 1u);
  Bytes expected = sp_cmacs_.table();
  // The table carries what is stored: uefi1 and uefi2 hold placeholders now.
  std::copy_n(placeholder(16).begin(), 16, expected.begin() + 6 * 16);
  std::copy_n(placeholder(16).begin(), 16, expected.begin() + 7 * 16);
  EXPECT_EQ(emu::firmware_cmac_table(), expected);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[compare_and_store_kiv_uefi_cmac] Calculated and stored cmacs are different");
  EXPECT_LOG(ANDROID_LOG_INFO, kTag, "[compare_and_store_kiv_uefi_cmac] handle KIV PBL CE - store KIV nvm1t cmac");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[do_ioctl] IOCTL ok");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[iar_load_kiv_firmware_cmac] Completed ok");
}

// The CMACs that changed are made durable together, with the move that
// carries them: one flush of their file system, the move's (which covers
// their renames before its own), and its directory (before the removals).
TEST_F(BootCheck, FlushesTheChangedCmacsTogether) {
  install_sample_images();
  ASSERT_EQ(iar_perform_recovery(), 0);
  vekar_test::FsyncLog log;
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  const std::string persist = kPersist.substr(0, kPersist.size() - 1);
  const std::string kivnvm = kKivNvm.substr(0, kKivNvm.size() - 1);
  EXPECT_EQ(log.kinds(), (std::vector<std::string>{"syncfs " + persist, "syncfs " + kivnvm, "dir " + persist,
                                                   "dir " + kivnvm}));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(stored_cmac(app_names()[i]), sp_cmacs_.apps[i]) << app_names()[i];
}

// Fills the persist partition, limited to a few MiB, so that `pages` pages of
// it stay free: room for that many one-page records.
void leave_free_pages_on_persist(size_t pages) {
  ASSERT_EQ(emu::sandbox::limit_partition(emu::sandbox::Partition::Persist, 4 << 20), 0);
  const std::string fill = std::string(emu::sandbox::kPersistDir) + "/fill";
  vekar::unique_fd fd(open(fill.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.ok());
  const std::vector<char> page(4096, 'x');
  off_t size = 0;
  while (write(fd.get(), page.data(), page.size()) == static_cast<ssize_t>(page.size())) size += 4096;
  ASSERT_EQ(errno, ENOSPC);
  ASSERT_EQ(ftruncate(fd.get(), size - static_cast<off_t>(pages * 4096)), 0);
}

// A CMAC that cannot be stored fails the boot check with the store's result;
// what was stored before it stays, is moved and is handed over; the next boot
// check, with room again, stores the rest.
TEST_F(BootCheck, ACmacThatCannotBeStoredFailsTheCheckAndTheNextCheckRetries) {
  install_sample_images();
  ASSERT_EQ(iar_perform_recovery(), 0);
  // Room for the firmware's and nvm1t's CMACs only.
  leave_free_pages_on_persist(2);
  vekar_platform::log_clear();
  EXPECT_EQ(iar_check_kiv_pbl_ce(), -EFAULT) << vekar_test::dump_logs();
  EXPECT_EQ(stored_cmac("tevo1t"), sp_cmacs_.fw);
  EXPECT_EQ(stored_cmac("nvm1t"), sp_cmacs_.apps[0]);
  EXPECT_EQ(stored_cmac("asym1t"), placeholder(16));
  EXPECT_LOG(ANDROID_LOG_ERROR, kDbTag, "[iar_db_store_image_cmac] storing cmac for asym1t failed ret [-14]");
  // What was stored is handed over.
  ASSERT_EQ(fw_cmac_handovers(), 1u);
  const std::optional<Bytes> table = emu::firmware_cmac_table();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(Bytes(table->begin(), table->begin() + 32), concat({sp_cmacs_.fw, sp_cmacs_.apps[0]}));

  ASSERT_EQ(unlink((std::string(emu::sandbox::kPersistDir) + "/fill").c_str()), 0);
  EXPECT_EQ(iar_check_kiv_pbl_ce(), 0) << vekar_test::dump_logs();
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(stored_cmac(app_names()[i]), sp_cmacs_.apps[i]) << app_names()[i];
  EXPECT_EQ(fw_cmac_handovers(), 2u);
}

// The firmware's comparison does not end the check, but its failed store is
// the check's result all the same.
TEST_F(BootCheck, AFirmwareCmacThatCannotBeStoredFailsTheCheck) {
  install_sample_images();
  ASSERT_EQ(iar_perform_recovery(), 0);
  store_all(sp_cmacs_);
  put_file(kKivNvm + "tevo1t.mac", placeholder(16));
  leave_free_pages_on_persist(0);
  EXPECT_EQ(iar_check_kiv_pbl_ce(), -EFAULT) << vekar_test::dump_logs();
  EXPECT_EQ(stored_cmac("tevo1t"), placeholder(16));
  EXPECT_EQ(stored_cmac("keym1t"), sp_cmacs_.apps[3]);
}

TEST_F(BootCheck, SpAtEndOfLifeIsRecordedAndEndsTheCheck) {
  store_all(sp_cmacs_);
  sp_.set(0x00070000);
  EXPECT_EQ(iar_check_kiv_pbl_ce(), -EINVAL);
  EXPECT_EQ(file_state(), IAR_STATE_EOL);
  EXPECT_LOG(ANDROID_LOG_INFO, kTag, "[iar_get_status] iar status [0x00070000]");
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag,
             "[iar_check_kiv_state_eol] IAR HLOS state is ACTIVATED and IAR KIV state is EOL.\n");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[iar_check_kiv_pbl_ce] IAR not activated, state [7]");
  EXPECT_EQ(iar_is_iar_state_activated(), 0);
  EXPECT_EQ(iar_load_kiv_firmware_cmac(), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[iar_load_kiv_firmware_cmac] invalid iar_state [7]");
  EXPECT_EQ(fw_cmac_handovers(), 0u);
  // Later checks stop at the state without asking the SP.
  emu::clear_command_log();
  EXPECT_EQ(iar_check_kiv_pbl_ce(), -EINVAL);
  EXPECT_TRUE(iar_commands_sent().empty());
}

TEST_F(BootCheck, OtherSpStatesOrAnUnansweredStatusLeaveTheStateAlone) {
  store_all(sp_cmacs_);
  for (uint32_t word : {0x00030000u, 0xFF03FFFFu}) {
    SCOPED_TRACE(word);
    sp_.set(word);
    EXPECT_EQ(iar_check_kiv_pbl_ce(), 0);
    EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
  }
  emu::ReplyOverride cut;
  cut.size = 2;
  emu::override_next_replies(emu::kSpNvmChannel, 1, cut);
  sp_.set(0x00070000);
  EXPECT_EQ(iar_check_kiv_pbl_ce(), 0);
  EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
}

// This side activated, the SP neither activated nor at end of life (a state
// file that outlived the SP's, a recovery run for an SP that was not
// activated): the check fails, says the way out, and stores nothing.
TEST_F(BootCheck, AnSpThatIsNotActivatedFailsTheCheckWithTheWayOut) {
  Cmacs other;
  other.fw = cmac(40);
  store_all(other);
  const std::map<std::string, Bytes> before = records();
  for (uint32_t word : {0x00000007u, 0x07000000u, 0x00010000u}) {
    SCOPED_TRACE(word);
    sp_.set(word);
    vekar_platform::log_clear();
    EXPECT_EQ(iar_check_kiv_pbl_ce(), -EINVAL);
    char text[256];
    snprintf(text, sizeof(text),
             "[iar_check_kiv_state_eol] IAR HLOS state is ACTIVATED and IAR KIV state is [%u], not activated: set "
             "this side's state to 0 (iar_db_set_iar_state) and activate again (iar_activate)\n",
             (word >> 16) & 0xFF);
    EXPECT_LOG(ANDROID_LOG_ERROR, kTag, text);
    EXPECT_EQ(file_state(), IAR_STATE_ACTIVATED);
    EXPECT_EQ(records(), before);
    EXPECT_EQ(fw_cmac_handovers(), 0u);
  }
}

TEST_F(BootCheck, NotActivatedSendsNothing) {
  struct Case {
    std::optional<int32_t> state;
    const char* message;
  };
  const Case cases[] = {
      {IAR_STATE_DISABLED, "[iar_check_kiv_pbl_ce] IAR not activated, state [0]"},
      {IAR_STATE_INITIALIZED, "[iar_check_kiv_pbl_ce] IAR not activated, state [1]"},
      {std::nullopt, "[iar_check_kiv_pbl_ce] Can't get iar_state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    unlink(kStateFile.c_str());
    if (c.state) put_state(*c.state);
    vekar_platform::log_clear();
    emu::clear_command_log();
    EXPECT_EQ(iar_check_kiv_pbl_ce(), -EINVAL);
    EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, c.message);
    EXPECT_TRUE(emu::command_log().empty());
    EXPECT_TRUE(records().empty());
  }
}

std::string invalid_message(const std::string& name, uint32_t word) {
  char hex[16];
  snprintf(hex, sizeof(hex), "%08x", word);
  return "[compare_and_store_kiv_uefi_cmac] Invalid calc_cmac [" + name + "] [0x" + hex + "]";
}

// The published files' edge cases. The database starts equal to what the SP
// would publish; each case publishes other files.
TEST_F(BootCheck, PublishedFileCases) {
  const Cmacs stored;
  const Bytes new_cmac = cmac(20);
  const Bytes a5_fill(16, 0xA5);
  Bytes zero_first = cmac(22);
  std::fill_n(zero_first.begin(), 4, 0);
  // The apps file with some entries replaced, cut to `size` bytes.
  auto apps = [&](std::map<size_t, Bytes> entries, size_t size = 112) {
    Bytes out = stored.apps_file();
    for (const auto& [i, e] : entries) std::copy(e.begin(), e.end(), out.begin() + static_cast<long>(16 * i));
    out.resize(size);
    return out;
  };
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };

  struct Case {
    const char* what;
    std::optional<Bytes> fw_file;  // nullopt: the file is missing
    std::optional<Bytes> apps_file;
    int result;
    std::map<std::string, Bytes> now_stored;  // records that change
    bool handed_over;
    std::vector<std::string> errors;  // error messages of iarlib
  };
  const Case cases[] = {
      {"all equal", stored.fw, apps({}), 0, {}, false, {}},
      {"empty firmware file", Bytes{}, apps({}), -EINVAL, {}, false,
       {"[iar_get_calc_fw_cmac] reading fw cmac buf failed, ret: [0]"}},
      {"missing firmware file", std::nullopt, apps({}), -ENOENT, {}, false, {}},
      {"firmware CMAC cut to 8 bytes", cut(new_cmac, 8), apps({}), 0, {}, false,
       {invalid_message("tevo1t", word0(new_cmac))}},
      {"firmware CMAC filled with 0xA5", a5_fill, apps({}), 0, {}, false, {invalid_message("tevo1t", 0xA5A5A5A5)}},
      {"firmware CMAC with a zero first word", zero_first, apps({}), 0, {}, false, {invalid_message("tevo1t", 0)}},
      {"changed firmware CMAC", new_cmac, apps({}), 0, {{"tevo1t", new_cmac}}, true, {}},
      {"empty apps file", stored.fw, Bytes{}, -EINVAL, {}, false, {invalid_message("nvm1t", 0)}},
      {"missing apps file after a changed firmware CMAC", new_cmac, std::nullopt, -ENOENT, {{"tevo1t", new_cmac}},
       false, {"[iar_get_kiv_apps_cmac] reading apps cmac buf failed, ret: [-2]"}},
      {"apps file cut inside asym", stored.fw, apps({{1, new_cmac}}, 24), -EINVAL, {}, false,
       {invalid_message("asym1t", word0(new_cmac))}},
      {"apps file cut inside uefi0", stored.fw, apps({{4, new_cmac}}, 72), -EINVAL, {}, false,
       {invalid_message("uefi0", word0(new_cmac))}},
      {"apps file ending after keym", stored.fw, apps({}, 64), 0, {}, false, {}},
      {"changed nvm, then an invalid asym", stored.fw, apps({{0, new_cmac}, {1, a5_fill}}), 0, {{"nvm1t", new_cmac}},
       true, {invalid_message("asym1t", 0xA5A5A5A5)}},
      {"changed uefi0", stored.fw, apps({{4, new_cmac}}), 0, {{"uefi0", new_cmac}}, true, {}},
      {"zero uefi0 hides a filled uefi1", stored.fw, apps({{4, Bytes(16, 0)}, {5, new_cmac}}), 0, {}, false, {}},
  };
  const std::vector<std::string> names = {"tevo1t", "nvm1t", "asym1t", "crypt1t", "keym1t", "uefi0", "uefi1", "uefi2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [path, b] : records()) ASSERT_EQ(unlink((path + ".mac").c_str()), 0);
    store_all(stored);
    publish(emu::PublishedFile::FwCmac, c.fw_file.value_or(Bytes{}));
    publish(emu::PublishedFile::AppsCmac, c.apps_file.value_or(Bytes{}));
    if (!c.fw_file) {
      ASSERT_EQ(unlink(kCalcFwFile.c_str()), 0);
    }
    if (!c.apps_file) {
      ASSERT_EQ(unlink(kCalcAppsFile.c_str()), 0);
    }
    vekar_platform::log_clear();
    emu::clear_command_log();

    EXPECT_EQ(iar_check_kiv_pbl_ce(), c.result) << vekar_test::dump_logs();

    for (const std::string& name : names) {
      auto changed = c.now_stored.find(name);
      bool found = false;
      // A stored record waits in the persist directory until the move, which
      // comes only with the hand-over.
      const Bytes now = file_bytes((c.handed_over ? kKivNvm : kPersist) + name + ".mac", &found);
      if (changed != c.now_stored.end()) {
        EXPECT_EQ(now, changed->second) << name;
      } else if (c.handed_over) {
        const size_t i = static_cast<size_t>(&name - names.data());
        const Bytes was = i == 0 ? stored.fw : stored.apps[i - 1];
        if (was != Bytes(16, 0)) {
          EXPECT_EQ(now, was) << name;
        }
      } else {
        EXPECT_FALSE(found) << name << " written";
      }
    }
    EXPECT_EQ(fw_cmac_handovers(), c.handed_over ? 1u : 0u);
    if (c.handed_over) {
      Bytes table = stored.table();
      for (const auto& [name, bytes] : c.now_stored) {
        const size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
        std::copy(bytes.begin(), bytes.end(), table.begin() + static_cast<long>(16 * i));
      }
      EXPECT_EQ(emu::firmware_cmac_table(), table);
    }
    for (const std::string& m : c.errors) EXPECT_LOG(ANDROID_LOG_ERROR, kTag, m);
  }
}

}  // namespace
