// vekarctl's IAR database subcommands under vekar-emu, as a user runs them:
// what they write is checked in the state directory's partitions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "run_command.h"

namespace {

using vekar_test::run_command;

// Runs vekarctl commands one after another on a single emulator state, checking each exit status
// and the end of its output, then the files left behind. Each command is its own run, so the
// state's files carry results from one step to the next and the order matters: the record step
// needs the stores before it, and switch-new comes after the checks of what it changes. This name
// selects the state and is part of both paths below.
const std::string kState = "iar-db-ctl";
// The test opens files by these paths outside the emulator, while the commands themselves name
// them under /mnt/vendor.
const std::string kPersist = "/.vekar-emu/" + kState + "/persist/iar_db/";
const std::string kKivnvm = "/.vekar-emu/" + kState + "/kivnvm/iar_db/";

// A file that cannot be opened gives an empty string, so a missing record fails the comparisons
// below instead of raising an error.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(VekarctlIarDb, RecordsStateAndGenerationsAsTheDatabaseKeepsThem) {
  const std::string run = vekar_test::vekar_emu_run(kState) + vekar_test::vekarctl_command();
  const std::string cmac = "00112233445566778899aabbccddeeff";
  // 64 hex digits make 32 bytes, so the files should hold 0x77 and 0x88 repeated 32 times.
  const std::string pending(64, '7'), current(64, '8');
  struct Step {
    std::string args;
    int status;
    std::string out;
  };
  // Status 0 means done, 1 that the library call failed and 2 that the arguments were rejected,
  // such as a two-byte CMAC. The record step must show the current hash of eights, not the pending
  // one.
  const Step steps[] = {
      {"iar store-cmac probe " + cmac, 0, "CMAC of probe stored\n"},
      {"iar store-hash probe " + pending, 0, "pending hash of probe stored\n"},
      {"iar store-hash probe " + current + " --current", 0, "current hash of probe stored\n"},
      {"iar store-hash-seg probe 0102030405", 0, "hash segment of probe stored (5 bytes)\n"},
      {"--json iar record probe", 0,
       "{\"command\":\"iar record\",\"ok\":true,\"exit\":0,\"result\":0,\"errno\":0,\"message\":\"\","
       "\"routine\":\"\",\"image\":\"probe\",\"cmac\":\"00112233445566778899aabbccddeeff\",\"hash\":\"" +
           std::string(64, '8') + "\",\"hash_segment_size\":5}\n"},
      {"iar set-state 3", 0, "IAR state file set to 3\n"},
      {"iar check-file " + std::string("/mnt/vendor/kivnvm/iar_db/iar_state.bin 4"), 0,
       "/mnt/vendor/kivnvm/iar_db/iar_state.bin is a regular file of 4 bytes\n"},
      {"iar check-file /mnt/vendor/kivnvm/iar_db/iar_state.bin 5", 1,
       "vekarctl: iar check-file /mnt/vendor/kivnvm/iar_db/iar_state.bin: iar_db_check_file_sanity: error -14 "
       "(Bad address)\n"},
      {"iar store-cmac probe " + std::string(32, '0'), 1,  // the library refuses an all-zero CMAC
       "vekarctl: iar store-cmac probe: iar_db_store_image_cmac: error -22 (Invalid argument)\n"},
      {"iar store-cmac probe 0011", 2, "usage: vekarctl iar store-cmac NAME HEX\n"},
      {"iar store-hash probe " + pending + " --later", 2, "usage: vekarctl iar store-hash NAME HEX [--current]\n"},
      {"iar set-state three", 2, "usage: vekarctl iar set-state N\n"},
  };
  for (const Step& s : steps) {
    auto r = run_command(run + " " + s.args);
    EXPECT_EQ(r.status, s.status) << s.args << "\n" << r.out;
    // Other output may come before the result, so only the end is compared.
    EXPECT_TRUE(vekar_test::without_log(r.out).ends_with(s.out)) << s.args << "\n" << r.out;
  }
  // The refused CMAC steps ran after the good one, so 16 bytes here also means they did not
  // truncate the record.
  EXPECT_EQ(contents(kPersist + "probe.mac").size(), 16u);
  EXPECT_EQ(contents(kPersist + "probe.hsh"), std::string(32, '\x88'));
  EXPECT_EQ(contents(kPersist + "probe.hsh.new"), std::string(32, '\x77'));
  EXPECT_EQ(contents(kPersist + "probe.hsg"), std::string("\x01\x02\x03\x04\x05", 5));
  // The explicit length is needed because a plain string literal would end at the first zero byte,
  // leaving one byte instead of four.
  EXPECT_EQ(contents(kKivnvm + "iar_state.bin"), std::string("\x03\x00\x00\x00", 4));

  // The pending hash becomes current and the hash segment goes.
  auto r = run_command(run + " iar switch-new");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(contents(kPersist + "probe.hsh"), std::string(32, '\x77'));
  EXPECT_FALSE(exists(kPersist + "probe.hsh.new"));
  EXPECT_FALSE(exists(kPersist + "probe.hsg"));
}

}  // namespace
