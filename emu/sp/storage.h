// The SP's own storage: files in the sandbox's SP storage directory
// (emu/sandbox.h kSpStateDir: the state directory's sp/ folder under
// vekar-emu run --state DIR, a fresh directory in a test's sandbox), made at
// the first power-on:
//   vendor_key     32 raw bytes, the vendor's Ed25519 private key (random):
//                  the SP authenticates images with its public half
//                  (sp/image_auth.h); the image tools sign with it. A storage
//                  made before images were signed has a device key and no
//                  vendor key: it keeps none, and its SP authenticates
//                  nothing, so that its unsigned images still load
//   device_key     16 raw bytes, the SP's secret (random)
//   iar_state      the SP's IAR state as decimal text, "0\n" at first; a
//                  person may edit it (0, 1, 3, 7; unreadable text counts as 0)
//   sysparams      the writable system parameters that were written, one
//                  line "ID 0xVALUE" each
//   sysdata/ID     each written system-data item: its raw bytes
//   fw_cmac_table  the last firmware-CMAC table handed to the utility device
// Everything but the device key is read from its file at every use, so an
// edit, or another process of the sandbox, takes effect at once. Outside a
// sandbox nothing is written: the storage then lives in memory only. All of
// it runs with mu held.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "interface/sp_interface.h"
#include "interface/testbed_interface.h"
#include "sp/sp_state.h"

namespace emu {

// Makes the storage on first power-on and loads the keys.
void open_storage(State& s) REQUIRES(s.mu);

// The storage's vendor key, made now when the storage is new (the vendor key
// comes first, so a storage with a device key and no vendor key is one made
// before images were signed: nothing then). Needs no power-on.
std::optional<VendorKey> load_or_make_vendor_key(State& s) REQUIRES(s.mu);

std::optional<uint32_t> stored_sysparam(State& s, uint32_t id) REQUIRES(s.mu);

std::optional<std::vector<uint8_t>> stored_sysdata(State& s, uint32_t id) REQUIRES(s.mu);

// store_fw_cmac_table: the SP interface (interface/sp_interface.h); the IAR
// state's, the system parameters' and data's stores, and read_whole_file:
// the test bed's (interface/testbed_interface.h).


}  // namespace emu
