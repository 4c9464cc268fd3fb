// "vekarctl iar" at boot: the SP's IAR status, whether recovery is needed,
// recovery, the boot check and the hand-over of the stored firmware CMACs.
#include <stdio.h>

#include <string>
#include <vector>

#include "command.h"
#include "iar_activation.h"
#include "vekar.h"

namespace {

using vekarctl::put;

int status(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  uint32_t word = 0;
  const int rc = iar_get_status(&word);
  if (rc != 0) return vekarctl::fail("iar status", "iar_get_status", rc);
  put("status", word);
  // Shifts bits 16 to 23 down and masks off what lies above them: 0x01020005 becomes 0x0102 after
  // the shift and 2 after the mask.
  put("sp_state", (word >> 16) & 0xFFu);
  vekarctl::say("IAR status 0x%08x (SP IAR state %u)\n", word, (word >> 16) & 0xFFu);
  return vekarctl::kOk;
}

// The answer is in needed and in the text, not in the exit status, which is kOk either way. The
// library call is read as a plain yes or no, so there is no failure path here.
int recovery_needed(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  const bool needed = iar_is_recovery_needed() != 0;
  put("needed", needed);
  vekarctl::say(needed ? "IAR recovery needed\n" : "IAR recovery not needed\n");
  return vekarctl::kOk;
}

// Takes no arguments, and any result other than 0 counts as a failure, positive ones included. The
// boot check and the CMAC hand-over below follow the same rule.
int recover(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  const int rc = iar_perform_recovery();
  if (rc != 0) return vekarctl::fail("iar recover", "iar_perform_recovery", rc);
  vekarctl::say("IAR database recovered\n");
  return vekarctl::kOk;
}

int boot_check(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  const int rc = iar_check_kiv_pbl_ce();
  if (rc != 0) {
    return vekarctl::fail_unless_activated("iar boot-check", "iar_check_kiv_pbl_ce", rc,
                                           "the boot check has CMACs to compare only once it is");
  }
  vekarctl::say("IAR boot check passed\n");
  return vekarctl::kOk;
}

int load_fw_cmac(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  const int rc = iar_load_kiv_firmware_cmac();
  if (rc != 0) {
    return vekarctl::fail_unless_activated("iar load-fw-cmac", "iar_load_kiv_firmware_cmac", rc,
                                           "the firmware CMACs are stored only once it is");
  }
  vekarctl::say("firmware CMACs handed to the utility device\n");
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

std::vector<Command> iar_boot_commands() {
  return {
      {"iar status", "", "ask the SP's IAR service for its status word",
       "status (number); sp_state (the SP's IAR state, bits 16 to 23)", status},
      {"iar recovery-needed", "", "tell whether the SP is activated while this side is not",
       "needed (bool)", recovery_needed},
      {"iar recover", "", "rebuild this side's IAR database for an SP that is activated", "", recover, true},
      {"iar boot-check", "", "run the boot check of the CMACs the SP published", "", boot_check},
      {"iar load-fw-cmac", "", "hand the stored firmware CMACs to the utility device", "", load_fw_cmac},
  };
}

}  // namespace vekarctl
