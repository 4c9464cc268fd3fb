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

#include "device_paths.h"
#include "image_builder.h"
#include "log_matchers.h"
#include "vekar.h"

namespace app_load_test {

using vekar_test::Bytes;

using vekar_test::kImages;
using vekar_test::kPersist;
using vekar_test::kKivNvm;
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

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "emu/control.h"
#include "transport/driver.h"
#include "wait_until.h"

namespace app_load_test {

inline int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Whether an address lies in a mapping of this process.
inline bool is_mapped(uint64_t addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && addr >= lo && addr < hi) return true;
  }
  return false;
}

// Waits until `n` threads are blocked in a driver wait (at most 10 s).
inline bool wait_blocked(int n = 1) {
  return vekar_test::wait_until([n] { return emu::blocked_waiters() >= n; });
}

// The load requests the SP kernel received (modified messages on "sp_kernel").
inline std::vector<emu::CommandRecord> load_requests() {
  std::vector<emu::CommandRecord> out;
  for (auto& r : emu::command_log(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE)) {
    if (r.ch_name == "sp_kernel") out.push_back(r);
  }
  return out;
}

inline size_t commands_on(uint32_t code, const std::string& ch) {
  size_t n = 0;
  for (auto& r : emu::command_log(code)) n += r.ch_name == ch;
  return n;
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}

}  // namespace app_load_test

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace app_load_test {

inline const std::string kImageDir = "/vendor/firmware_mnt/image";
inline const std::string kSpStorage = "/.vekar-emu/sp/";

// The sample image set in the vendor image directory.
inline void install_sample_images() {
  ASSERT_EQ(vekar_test::write_image_set(kImageDir, vekar_test::sample_image_set()), 0);
}

inline Bytes sample_image(const std::string& file) { return vekar_test::read_file(kImageDir + "/" + file); }

// The SP's own IAR state, as a person would edit its storage.
inline void set_sp_iar_state(int state) {
  std::string text = std::to_string(state) + "\n";
  ASSERT_TRUE(vekar_test::write_file(kSpStorage + "iar_state", Bytes(text.begin(), text.end())));
}

// The hash segment (type 0, flags 0x02000000) of a single- or double-signed
// image.
inline Bytes hash_segment_of(const Bytes& image) {
  Bytes seg(8192);
  int n = get_segment_from_elf_ex(image.data(), image.size(), seg.data(), seg.size(), 0, HASH_SEG_FLAGS);
  EXPECT_GT(n, 0);
  seg.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return seg;
}

// The CMAC the SP calculates for an image: AES-128-CMAC with its device key
// over the image's hash segment.
inline Bytes sp_cmac_of(const Bytes& image) {
  Bytes key = vekar_test::read_file(kSpStorage + "device_key");
  EXPECT_EQ(key.size(), 16u);
  Bytes seg = hash_segment_of(image);
  Bytes out(16);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  size_t len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, seg.data(), seg.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

inline Bytes request_cmac(const emu::CommandRecord& r) { return Bytes(r.payload.begin() + 36, r.payload.begin() + 52); }
inline std::string request_name(const emu::CommandRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.payload.data() + 16), strnlen(reinterpret_cast<const char*>(r.payload.data() + 16), 16));
}

// A client's round trip on a channel: the reply, or empty.
inline Bytes round_trip(const std::string& ch, const Bytes& msg) {
  vekar_client_info info{ch.c_str(), nullptr};
  vekar_client* c = vekar_register_client(&info);
  if (c == nullptr) return {};
  Bytes reply(268);
  int n = vekar_client_send_message_sync(c, msg.data(), static_cast<uint32_t>(msg.size()), reply.data(),
                                         static_cast<uint32_t>(reply.size()), 1000);
  vekar_unregister_client(c);
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return reply;
}

}  // namespace app_load_test
