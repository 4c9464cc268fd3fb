// Shared helpers of the image update tests: an activated device (sample
// images, database, SP in state 3), an IAR service on "sp_nvm" that computes
// CMACs with the device key as the SP does, updated image sets, and the
// CALC_CMAC exchange a caller makes between the check and the store.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/cmac.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "device_paths.h"
#include "emu/control.h"
#include "iar/iar_protocol.h"
#include "iar/shared_buf.h"
#include "iar_support.h"
#include "image_builder.h"
#include "log_matchers.h"
#include "test_files.h"
#include "vekar.h"

namespace update_test {

using Bytes = std::vector<uint8_t>;

using vekar_test::kPersist;
using vekar_test::kKivNvm;
using vekar_test::kImages;
using vekar_test::sha256;
inline const std::string kFwFile = kImages + "tevo1t.b01";
inline const std::string kMacchFile = kImages + "macch1t.sig";
inline constexpr const char* kTag = "iarlib";
inline constexpr uint32_t kSuccess = 0x14D8;
inline constexpr uint32_t kSetBuf = 0x49415242;
inline constexpr uint32_t kCalcCmac = 0x49415243;
inline constexpr uint32_t kSpKernelReset = 0x52455354;

using vekar_test::exists;
using vekar_test::file_bytes;
using vekar_test::put_file;
inline Bytes bytes(const emu::Cmac& c) { return Bytes(c.begin(), c.end()); }

// A record as its reader sees it (empty when absent).
inline Bytes stored_cmac(const std::string& name) {
  Bytes b(32);
  int n = iar_db_get_image_cmac(name.c_str(), b.data(), b.size());
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}
inline Bytes stored_hash(const std::string& name) {
  Bytes b(64);
  int n = iar_db_get_image_hash(name.c_str(), b.data(), b.size());
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return b;
}

// Every file of the persist directory that is pending: ".new" or ".hsg".
inline std::vector<std::string> pending_files() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(kPersist)) {
    const std::string n = e.path().filename();
    if (n.ends_with(".new") || n.ends_with(".hsg")) out.push_back(n);
  }
  return out;
}

// Every file of both database directories with its contents.
inline std::vector<std::pair<std::string, Bytes>> database_snapshot() {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const std::string& dir : {kPersist, kKivNvm}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back({e.path(), file_bytes(e.path())});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The shared buffer of the last update check.
inline const vekar::iar_shared_buf* update_buf() {
  return static_cast<const vekar::iar_shared_buf*>(g_update_shared_buf);
}

// An updated firmware file: a new version with `uefi_apps` 3rd-party UEFI apps.
inline vekar_test::BuiltFirmware new_firmware(int uefi_apps, const std::string& version = "2") {
  vekar_test::FirmwareOptions fw;
  fw.version = version;
  fw.uefi_apps = uefi_apps;
  return vekar_test::build_sample_firmware(fw);
}
inline Bytes new_macch() {
  vekar_test::AppImageOptions o;
  o.label = "macch1t-v2";
  o.code_size = 0x5000;
  return vekar_test::build_app_image(o);
}

// The SP's IAR service as far as the update path uses it: SET_BUF keeps the
// buffer, CALC_CMAC writes the device key's CMAC of every segment after the
// segments; GET_STATUS reports the SP activated; every other command is
// answered with the success word.
class DeviceIarService {
 public:
  void attach() {
    key_ = emu::device_key();
    emu::attach_sp_app(emu::kSpNvmChannel, [this](const emu::SpMessage& req) { return serve(req); });
  }
  int calc_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return calcs_;
  }

 private:
  std::optional<emu::SpMessage> serve(const emu::SpMessage& req) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t cmd = 0;
    if (req.payload.size() >= 4) memcpy(&cmd, req.payload.data(), 4);
    if (cmd == kSetBuf && req.has_dma_table) buffer_ = req.dma_table[0].memory;
    if (cmd == kCalcCmac) {
      ++calcs_;
      calc_cmacs();
    }
    emu::SpMessage reply;
    reply.payload.resize(4);
    const uint32_t word = cmd == kGetStatus ? kActivatedStatus : kSuccess;
    memcpy(reply.payload.data(), &word, 4);
    return reply;
  }
  static constexpr uint32_t kGetStatus = 0x49415250;
  static constexpr uint32_t kActivatedStatus = 0x00030000;  // IAR state 3 in bits 16 to 23
  void cmac(const uint8_t* data, size_t len, uint8_t* out) {
    CMAC_CTX* ctx = CMAC_CTX_new();
    size_t n = 16;
    CMAC_Init(ctx, key_.data(), key_.size(), EVP_aes_128_cbc(), nullptr);
    CMAC_Update(ctx, data, len);
    CMAC_Final(ctx, out, &n);
    CMAC_CTX_free(ctx);
  }
  void calc_cmacs() {
    if (!buffer_ || buffer_->size < sizeof(vekar::iar_shared_buf)) return;
    auto* b = reinterpret_cast<vekar::iar_shared_buf*>(buffer_->data);
    if (b->num_seg > IAR_MAX_SEGMENTS) return;
    size_t off = 0;
    for (uint32_t i = 0; i < b->num_seg; ++i) off += b->seg_size[i];
    if (off + 16 * b->num_seg > sizeof(b->data)) return;
    size_t at = 0;
    for (uint32_t i = 0; i < b->num_seg; ++i) {
      cmac(b->data + at, b->seg_size[i], b->data + off + 16 * i);
      at += b->seg_size[i];
    }
  }

  std::mutex mu_;
  emu::DeviceKey key_{};
  std::shared_ptr<emu::DmaRegion> buffer_;
  int calcs_ = 0;
};

// What the caller does between the check and the store: CALC_CMAC on
// "sp_nvm", the status word or the exchange's failure.
inline int64_t calc_cmac() {
  uint32_t cmd = kCalcCmac;
  uint32_t status = 0;
  int ret = vekar::iar_send_cmd("CALC_CMAC", &cmd, sizeof(cmd), &status, nullptr);
  return ret < 0 ? ret : status;
}

// An activated device with the sample images.
class Activated : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {kPersist, kKivNvm}) ASSERT_TRUE(mkdir(d.c_str(), 0771) == 0 || errno == EEXIST);
    ASSERT_EQ(vekar_test::write_image_set(kImages, vekar_test::sample_image_set()), 0);
    sp_.attach();
    ASSERT_EQ(iar_activate(), 0) << vekar_test::dump_logs();
    ASSERT_EQ(emu::set_sp_iar_state(IAR_STATE_ACTIVATED), 0);
    emu::clear_command_log();
  }
  DeviceIarService sp_;
};

}  // namespace update_test
