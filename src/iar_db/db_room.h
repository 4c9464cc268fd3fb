// Room on the database partitions for what activation writes after the SP has
// taken INIT: the CMAC records, the move of the UEFI records into the KIV NVM
// directory and the state file. Checked before INIT, so that a partition too
// full for the rest never leaves the SP initialised by a run that cannot end.
#pragma once

#include <stdint.h>

namespace vekar {

// 0 when both partitions have room (or their free space cannot be known);
// -ENOSPC after "[%s] not enough room on %s: %llu bytes free, %llu needed"
// under `routine`. `records` is the number of CMAC records to come.
int check_db_room_for_activation(uint32_t records, const char* routine);

}  // namespace vekar
