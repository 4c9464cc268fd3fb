// The boot check's comparison of one image. Internal to the IAR engine.
#pragma once

#include <stdint.h>

namespace vekar {

// Compares the CMAC the SP calculated for `name` (16 bytes) with the stored
// one and stores the calculated one when they differ or the stored one cannot
// be read or has the wrong size, setting *changed. 0 when they are equal or
// the calculated one was stored; -EINVAL for an invalid calculated CMAC
// (first word 0 or 0xA5A5A5A5: never stored, *changed untouched); the
// negative result of a failed store, which is also kept in *store_failure
// (when given) unless an earlier one is there.
int compare_and_store_kiv_uefi_cmac(const char* name, const uint8_t* calculated, uint8_t* changed,
                                    int* store_failure = nullptr);

}  // namespace vekar
