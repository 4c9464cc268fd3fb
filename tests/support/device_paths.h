// The device's fixed paths as the tests see them inside their sandbox: the
// two IAR database directories, the state file and the vendor image directory.
#pragma once

#include <string>

namespace vekar_test {

inline const std::string kPersist = "/mnt/vendor/persist/iar_db/";
inline const std::string kKivNvm = "/mnt/vendor/kivnvm/iar_db/";
inline const std::string kImages = "/vendor/firmware_mnt/image/";
inline const std::string kStateFile = "/mnt/vendor/kivnvm/iar_db/iar_state.bin";

}  // namespace vekar_test
