// Shared helpers of the app-loading tests: image files, the IAR state and
// database records, and the app-loaded properties.
#pragma once

#include <cutils/properties.h>
#include <errno.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "image_builder.h"
#include "log_matchers.h"
#include "vekar.h"

namespace app_load_test {

using vekar_test::Bytes;

inline const std::string kImages = "/vendor/firmware_mnt/image/";
inline const std::string kPersist = "/mnt/vendor/persist/iar_db/";
inline const std::string kKivNvm = "/mnt/vendor/kivnvm/iar_db/";
inline constexpr const char* kLibTag = "vekarlib";
inline constexpr const char* kIarTag = "iarlib";

// IAR state file with this state (the database directories are made).
inline void set_iar_state(int32_t state) {
  mkdir(kPersist.c_str(), 0770);
  mkdir(kKivNvm.c_str(), 0770);
  ASSERT_EQ(iar_db_set_iar_state(state), 0);
}

inline Bytes sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr), 1);
  return digest;
}

inline std::string prop(const std::string& name) {
  char value[PROPERTY_VALUE_MAX];
  property_get(name.c_str(), value, "<unset>");
  return value;
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace app_load_test
