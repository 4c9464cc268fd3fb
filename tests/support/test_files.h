// Files as the fixtures look at them: read whole, written whole (a failure
// fails the test), and whether a path exists itself (a link counts as one).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "image_builder.h"

namespace vekar_test {

inline Bytes file_bytes(const std::string& path, bool* found = nullptr) { return read_file(path, found); }

inline void put_file(const std::string& path, const Bytes& bytes) {
  ASSERT_TRUE(write_file(path, bytes)) << path;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace vekar_test
