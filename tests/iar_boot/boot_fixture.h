// Shared helpers of the IAR state, recovery and boot-check tests: the
// device's directories and sample images, raw database records, the sysfs
// files in which the SP publishes its CMACs, and scripted SP sides for the
// IAR status and the health check.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "device_paths.h"
#include "emu/control.h"
#include "emu/sandbox.h"
#include "iar_support.h"
#include "image_builder.h"
#include "log_matchers.h"
#include "test_files.h"
#include "vekar.h"
#include "vekar/vekar_driver.h"

namespace boot_test {

using Bytes = std::vector<uint8_t>;

using vekar_test::kPersist;
using vekar_test::kKivNvm;
using vekar_test::kImages;
using vekar_test::kStateFile;
using vekar_test::file_state;
using vekar_test::make_db_dirs;
using vekar_test::put_state;
inline const std::string kSysfs = std::string(emu::sandbox::kSysfsDir) + "/";
inline constexpr const char* kTag = "iarlib";
inline constexpr const char* kDbTag = "iardb";
inline constexpr uint32_t kGetStatus = 0x49415250;
inline constexpr uint32_t kFwCmacCmd = VEKAR_UTILS_FW_CMAC;
inline constexpr uint32_t kSendMessage = VEKAR_IOCTL_SEND_MESSAGE;
inline constexpr uint32_t kSendModified = VEKAR_IOCTL_SEND_MODIFIED_MESSAGE;

// The sample set's firmware and the images the SP publishes CMACs for.
inline constexpr const char* kFw = "tevo1t";
inline const std::vector<std::string> kPackedApps = {"nvm1t", "asym1t", "crypt1t", "keym1t"};
inline const std::vector<std::string> kUefiApps = {"uefi0", "uefi1", "uefi2"};


inline void install_sample_images() {
  ASSERT_EQ(vekar_test::write_image_set(kImages, vekar_test::sample_image_set()), 0);
}

using vekar_test::exists;
using vekar_test::file_bytes;
using vekar_test::put_file;

// A CMAC the SP could have calculated: 16 bytes from a seed, first word
// neither 0 nor 0xA5A5A5A5, first two words different.
inline Bytes cmac(uint8_t seed) {
  Bytes b(16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 13 + i * 7 + 1);
  return b;
}
// What recovery writes: the hash 0x61 ... 0x80 and its first 16 bytes.
inline Bytes placeholder(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x61 + i);
  return b;
}
inline uint32_t word0(const Bytes& c) {
  uint32_t w = 0;
  if (c.size() >= 4) memcpy(&w, c.data(), 4);
  return w;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}


// The CMAC record of an image as its reader sees it (empty when absent).
inline Bytes stored_cmac(const std::string& name) {
  Bytes b(32);
  int n = iar_db_get_image_cmac(name.c_str(), b.data(), b.size());
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

// Replaces what the SP publishes in "calc_fw_cmac" or "calc_apps_cmac".
inline void publish(emu::PublishedFile file, const Bytes& bytes) { emu::override_published_file(file, bytes); }
inline const std::string kCalcFwFile = kSysfs + "calc_fw_cmac";
inline const std::string kCalcAppsFile = kSysfs + "calc_apps_cmac";

// Words the driver carried to "sp_nvm", in order.
inline std::vector<uint32_t> iar_commands_sent() {
  std::vector<uint32_t> out;
  for (const auto& r : emu::command_log()) {
    if (r.ch_name != emu::kSpNvmChannel || r.payload.size() < 4) continue;
    if (r.code != kSendMessage && r.code != kSendModified) continue;
    uint32_t id;
    memcpy(&id, r.payload.data(), 4);
    out.push_back(id);
  }
  return out;
}
inline size_t fw_cmac_handovers() { return emu::command_log(kFwCmacCmd).size(); }

// An IAR service that answers GET_STATUS (and every other command) with a
// chosen status word.
class StatusService {
 public:
  explicit StatusService(uint32_t word) : word_(word) {}
  void attach() {
    emu::attach_sp_app(emu::kSpNvmChannel, [this](const emu::SpMessage&) {
      emu::SpMessage reply;
      const uint32_t w = word_.load();
      reply.payload.resize(4);
      memcpy(reply.payload.data(), &w, 4);
      return std::optional<emu::SpMessage>(reply);
    });
  }
  void set(uint32_t word) { word_ = word; }

 private:
  std::atomic<uint32_t> word_;
};

}  // namespace boot_test
