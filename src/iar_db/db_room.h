// Room on the database partitions for what activation writes after the SP has
// taken INIT: the firmware's copies and hash, the non-UEFI app's hash and
// copy, the caller's apps' hashes, the CMAC records, the move of the UEFI
// records into the KIV NVM directory and the state file. Checked before INIT,
// so that a partition too full for the rest never leaves the SP initialised
// by a run that cannot end. Every new file may be written while the one it
// replaces still stands, so each counts in full.
#pragma once

#include <stdint.h>

namespace vekar {

// What activation is to write.
struct activation_writes {
  uint32_t cmacs = 0;              // CMAC records
  uint32_t hashes = 0;             // hash records besides the firmware's
  const char* fw_name = nullptr;   // the firmware whose files are copied (null: none)
  const char* app_copy = nullptr;  // the image file copied for the non-UEFI app (null: none)
};

// 0 when both partitions have room (or their free space cannot be known);
// -ENOSPC after "[%s] not enough room on %s: %llu bytes free, %llu needed"
// under `routine`.
int check_db_room_for_activation(const activation_writes& w, const char* routine);

}  // namespace vekar
