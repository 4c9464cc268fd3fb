// "vekarctl iar" at boot: the SP's IAR status, whether recovery is needed,
// recovery, the boot check and the hand-over of the stored firmware CMACs.
#include <stdio.h>

#include <string>
#include <vector>

#include "iar_subcommands.h"
#include "vekar.h"

namespace {

int status(const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  uint32_t word = 0;
  const int rc = iar_get_status(&word);
  if (rc != 0) return vekarctl::fail("iar status", rc);
  printf("IAR status 0x%08x (SP IAR state %u)\n", word, (word >> 16) & 0xFFu);
  return 0;
}

int recovery_needed(const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  printf(iar_is_recovery_needed() ? "IAR recovery needed\n" : "IAR recovery not needed\n");
  return 0;
}

int recover(const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  const int rc = iar_perform_recovery();
  if (rc != 0) return vekarctl::fail("iar recover", rc);
  printf("IAR database recovered\n");
  return 0;
}

int boot_check(const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  const int rc = iar_check_kiv_pbl_ce();
  if (rc != 0) return vekarctl::fail("iar boot-check", rc);
  printf("IAR boot check passed\n");
  return 0;
}

int load_fw_cmac(const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  const int rc = iar_load_kiv_firmware_cmac();
  if (rc != 0) return vekarctl::fail("iar load-fw-cmac", rc);
  printf("firmware CMACs handed to the utility device\n");
  return 0;
}

}  // namespace

VEKARCTL_IAR_SUBCOMMAND("status", status);
VEKARCTL_IAR_SUBCOMMAND("recovery-needed", recovery_needed);
VEKARCTL_IAR_SUBCOMMAND("recover", recover);
VEKARCTL_IAR_SUBCOMMAND("boot-check", boot_check);
VEKARCTL_IAR_SUBCOMMAND("load-fw-cmac", load_fw_cmac);
