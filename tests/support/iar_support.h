// Helpers shared by the IAR tests (engine, database, boot, update): the
// database directories as the device's start-up creates them, SHA-256, the
// length of an ELF image inside a buffer, the IAR state file, and one IAR
// command word sent to the SP.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "device_paths.h"
#include "iar/hash_helpers.h"
#include "iar/iar_protocol.h"
#include "image_builder.h"

namespace vekar_test {

// Sends the IAR command word `id` alone and returns the SP's status word.
inline uint32_t iar_command_status(uint32_t id) {
  uint32_t status = 0;
  EXPECT_EQ(vekar::iar_send_cmd("TEST", &id, 4, &status, nullptr), 4);
  return status;
}

// The database directories, as the device's start-up creates them.
inline void make_db_dirs() {
  ASSERT_TRUE(mkdir(kPersist.c_str(), 0771) == 0 || errno == EEXIST);
  ASSERT_TRUE(mkdir(kKivNvm.c_str(), 0771) == 0 || errno == EEXIST);
}

inline Bytes sha256(const Bytes& data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// The length of the ELF image at `at` inside [at, end), or -1 when the
// library finds none there.
inline int elf_length(const uint8_t* at, const uint8_t* end) {
  size_t len = 0;
  return vekar::get_elf_size(at, end, &len) == 0 ? static_cast<int>(len) : -1;
}

// The IAR state file as a 4-byte record.
inline void put_state(int32_t state) {
  Bytes b(4);
  memcpy(b.data(), &state, 4);
  ASSERT_TRUE(write_file(kStateFile, b));
}
inline std::optional<int32_t> file_state() {
  bool found = false;
  Bytes b = read_file(kStateFile, &found);
  if (!found || b.size() != 4) return std::nullopt;
  int32_t v;
  memcpy(&v, b.data(), 4);
  return v;
}

}  // namespace vekar_test
