// Test access to the host property service (cutils/properties.h).
#pragma once

#include <string>

namespace vekar_platform {

// The next `count` property_set calls of this process fail (-1) without
// touching the store; 0 cancels.
void fail_next_property_sets(int count);
// The next property_list call of this process fails (-1) without calling back.
void fail_next_property_list();
// Where the store lives: the file shared by the sandbox's processes, or empty
// when it lives in this process's memory.
std::string property_store_path();

}  // namespace vekar_platform
