// What the tests set of the exchange path. Not used by the library itself.
#pragma once

#include <stdint.h>

namespace vekar::exchange_test_access {

// The library's own exchanges (those that discard owed replies first) divide
// their time-outs by `divisor` (1: as they stand), so that a test can run
// many slow-SP rounds against the short time-outs in little time.
void set_own_timeout_divisor(uint32_t divisor);

}  // namespace vekar::exchange_test_access
