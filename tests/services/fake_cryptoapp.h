// A test-side "cryptoapp" for the system service tests: answers the five
// commands with the reply sizes the library relies on, with values a test can
// check (a system-parameter read answers arg1 ^ kValueMask, so every caller can
// tell its own reply) and with injectable error codes and status words.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "emu/control.h"
#include "vekar.h"

namespace services_test {

inline constexpr uint32_t kValueMask = 0x5A5A0000u;
inline constexpr size_t kSysdataSize = 600;

inline uint8_t sysdata_byte(size_t i) { return static_cast<uint8_t>(i * 13 + 7); }
inline uint8_t status_byte(uint32_t check, size_t i) { return static_cast<uint8_t>(check * 16 + i); }

class FakeCryptoApp {
 public:
  // Attaches the app on "cryptoapp"; it lives as long as this object and
  // the emulator's copy of the function.
  static std::shared_ptr<FakeCryptoApp> attach() {
    auto app = std::make_shared<FakeCryptoApp>();
    emu::attach_sp_app("cryptoapp", [app](const emu::SpMessage& req) { return app->answer(req); });
    return app;
  }

  // The next `count` replies carry this error code (status word for a
  // system-data read).
  void inject(int32_t code, int count = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    code_ = code;
    left_ = count;
  }
  // The system-data read chunk at this offset carries this status word.
  void bad_chunk_at(uint32_t offset, uint32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    bad_chunk_offset_ = offset;
    bad_chunk_status_ = status;
  }
  std::vector<uint8_t> written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }

  std::optional<emu::SpMessage> answer(const emu::SpMessage& req) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t w[6] = {};
    memcpy(w, req.payload.data(), std::min(req.payload.size(), sizeof(w)));
    int32_t code = 0;
    bool injected = left_ > 0;
    if (injected) {
      code = code_;
      --left_;
    }
    emu::SpMessage reply;
    switch (w[0]) {
      case CHECK_SP_HEALTH_CMD_ID: {
        vekar_sp_health_resp r{};
        r.error_code = code;
        for (size_t i = 0; i < sizeof(r.status.data); ++i) r.status.data[i] = status_byte(w[1], i);
        put(reply, r);
        break;
      }
      case SP_CMD_ID_SYSPARAM_READ:
        put(reply, vekar_sp_sysparam_read_resp{code, w[2] ^ kValueMask});
        break;
      case SP_CMD_ID_SYSPARAM_WRITE:
        put(reply, vekar_sp_error_resp{code});
        break;
      case SP_CMD_ID_SYSDATA_READ: {
        vekar_sp_sysdata_read_resp r{};
        r.status = injected ? static_cast<uint32_t>(code) : SP_SYSDATA_READ_OK;
        if (w[4] == bad_chunk_offset_) r.status = bad_chunk_status_;
        for (uint32_t i = 0; i < w[5] && i < sizeof(r.data); ++i) r.data[i] = sysdata_byte(w[4] + i);
        put(reply, r);
        break;
      }
      case SP_CMD_ID_SYSDATA_WRITE:
        written_.assign(req.payload.begin() + 12, req.payload.begin() + 12 + std::min<uint32_t>(w[2], 256));
        put(reply, vekar_sp_error_resp{code});
        break;
      default:
        put(reply, vekar_sp_error_resp{-2});
    }
    return reply;
  }

 private:
  template <typename T>
  static void put(emu::SpMessage& m, const T& rec) {
    m.payload.resize(sizeof(rec));
    memcpy(m.payload.data(), &rec, sizeof(rec));
  }

  std::mutex mu_;
  int32_t code_ = 0;
  int left_ = 0;
  uint32_t bad_chunk_offset_ = UINT32_MAX;
  uint32_t bad_chunk_status_ = 0;
  std::vector<uint8_t> written_;
};

// Commands of one code sent on "cryptoapp".
inline std::vector<emu::CommandRecord> cryptoapp_commands(uint32_t code) {
  std::vector<emu::CommandRecord> out;
  for (auto& rec : emu::command_log(code)) {
    if (rec.ch_name == "cryptoapp") out.push_back(rec);
  }
  return out;
}

}  // namespace services_test
