// What the move of UEFI records and upkeep share about the persist directory.
#pragma once

namespace vekar {

// Whether a file of the persist directory belongs to a pending update (".new"
// copies and hashes, ".hsg" segments): promotion looks for it there, so the
// move of UEFI records leaves it in place.
bool is_pending_record(const char* name);

// Whether the persist directory holds a UEFI record that is not pending: one
// that the move of UEFI records has yet to carry into the KIV NVM directory.
bool persist_holds_uefi_records();

}  // namespace vekar
