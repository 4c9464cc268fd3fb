// The firmware-CMAC table that the utility device is handed, the command that
// hands it over, and the sysfs files in which the utility device publishes the
// CMACs that the SP calculated. Internal to the IAR engine.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "iar/shared_buf.h"
#include "vekar/vekar_driver.h"

namespace vekar {

// A CMAC as four 32-bit words in the processor's byte order, as it is logged
// and tested.
struct cmac_words {
  uint32_t w[4];
};
static_assert(sizeof(cmac_words) == IAR_CMAC_SIZE);

// Entry 0 the firmware; 1 to 4 nvm, asym, crypt, keym; 5 to 7 uefi0 to uefi2.
// Entries without a stored CMAC stay zero.
inline constexpr size_t IAR_FW_CMAC_ENTRIES = VEKAR_FW_CMAC_ENTRIES;
struct iar_fw_cmac_table {
  cmac_words entry[IAR_FW_CMAC_ENTRIES];
};
static_assert(sizeof(iar_fw_cmac_table) == VEKAR_FW_CMAC_TABLE_SIZE);

// The command's record (the table's address and length) and its code
// (VEKAR_UTILS_FW_CMAC) are the drivers' interface header's.
using iar_fw_cmac_cmd = ::vekar_fw_cmac_cmd;

// What the SP calculated: its firmware's CMAC, and seven CMACs for nvm, asym,
// crypt, keym, uefi0, uefi1, uefi2 (the UEFI ones zero when absent).
inline constexpr const char CALC_FW_CMAC_PATH[] = "/sys/devices/platform/soc/soc:kalt,tevo_utils/calc_fw_cmac";
inline constexpr const char CALC_APPS_CMAC_PATH[] =
    "/sys/devices/platform/soc/soc:kalt,tevo_utils/calc_apps_cmac";
inline constexpr size_t IAR_CALC_APPS_ENTRIES = 7;
inline constexpr size_t IAR_CALC_APPS_SIZE = IAR_CALC_APPS_ENTRIES * IAR_CMAC_SIZE;
static_assert(IAR_CALC_APPS_SIZE == 112);

// A calculated CMAC whose first word is one of these is invalid.
inline constexpr uint32_t IAR_CMAC_INVALID_FILL = 0xA5A5A5A5;
inline bool calc_cmac_invalid(const cmac_words& c) { return c.w[0] == 0 || c.w[0] == IAR_CMAC_INVALID_FILL; }
// A UEFI entry (and a table entry when logged) whose first two words are
// equal counts as absent: one the SP did not fill is zero.
inline bool cmac_entry_absent(const cmac_words& c) { return c.w[0] == c.w[1]; }

}  // namespace vekar
