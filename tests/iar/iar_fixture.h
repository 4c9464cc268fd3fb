// Shared helpers of the IAR engine tests: the device's directories with the
// sample images, a scripted IAR service on "sp_nvm" for the protocol cases,
// and the records of the IAR database.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_paths.h"
#include "emu/control.h"
#include "iar_support.h"
#include "image_builder.h"
#include "test_files.h"
#include "log_matchers.h"
#include "vekar.h"
#include "vekar/vekar_driver.h"

namespace iar_test {

using Bytes = std::vector<uint8_t>;

using vekar_test::kPersist;
using vekar_test::kKivNvm;
using vekar_test::kImages;
using vekar_test::kStateFile;
using vekar_test::exists;
using vekar_test::file_bytes;
using vekar_test::file_state;
using vekar_test::make_db_dirs;
using vekar_test::put_state;
using vekar_test::sha256;
inline constexpr const char* kTag = "iarlib";
inline constexpr const char* kIarCh = "sp_nvm";
inline constexpr uint32_t kSuccess = 0x14D8;
inline constexpr uint32_t kInit = 0x49415249;
inline constexpr uint32_t kSetBuf = 0x49415242;
inline constexpr uint32_t kCalcCmac = 0x49415243;
inline constexpr uint32_t kActivate = 0x49415241;
inline constexpr uint32_t kGetStatus = 0x49415250;


// Every file of the two database directories with its bytes, by path: what
// a run must leave byte for byte as it was.
inline std::map<std::string, Bytes> db_snapshot() {
  std::map<std::string, Bytes> out;
  for (const std::string& dir : {kPersist, kKivNvm}) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out[dir + n] = file_bytes(dir + n);
    }
    closedir(d);
  }
  return out;
}

inline std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

inline void install_images(const std::vector<vekar_test::ImageFile>& files) {
  ASSERT_EQ(vekar_test::write_image_set(kImages, files), 0);
}


// The hash segment of an image, as the SP is given it.
inline Bytes hash_segment_of(const Bytes& image) {
  Bytes seg(IAR_SEG_BUF_SIZE);
  int n = get_segment_from_elf_ex(image.data(), image.size(), seg.data(), seg.size(), 0, HASH_SEG_FLAGS);
  EXPECT_GT(n, 0);
  seg.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return seg;
}





// Command words the driver carried to "sp_nvm", in order.
inline std::vector<uint32_t> iar_commands_sent() {
  std::vector<uint32_t> out;
  for (const auto& r : emu::command_log()) {
    if (r.ch_name != kIarCh || r.payload.size() < 4) continue;
    if (r.code != VEKAR_IOCTL_SEND_MESSAGE && r.code != VEKAR_IOCTL_SEND_MODIFIED_MESSAGE) continue;
    uint32_t id;
    memcpy(&id, r.payload.data(), 4);
    out.push_back(id);
  }
  return out;
}

// A scripted IAR service for the protocol and failure cases: answers every
// command with a 4-byte success word unless a reply was queued for it, keeps
// the buffer SET_BUF names, and on CALC_CMAC writes a made-up CMAC per
// segment (cmac_of) where the library reads them.
class ScriptedIarService {
 public:
  struct Reply {
    std::optional<Bytes> payload;  // nullopt: no reply at all
  };

  static Bytes cmac_of(const uint8_t* seg, size_t len) {
    Bytes d = sha256(Bytes(seg, seg + len));
    d.resize(16);
    d[0] ^= 0x5a;
    return d;
  }

  void attach() {
    emu::attach_sp_app(kIarCh, [this](const emu::SpMessage& req) { return serve(req); });
  }
  // The next reply to `cmd` carries this status word.
  void reply_status(uint32_t cmd, uint32_t status) {
    Bytes b(4);
    memcpy(b.data(), &status, 4);
    reply_bytes(cmd, b);
  }
  void reply_bytes(uint32_t cmd, Bytes payload) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[cmd].push_back({std::move(payload)});
  }
  void no_reply(uint32_t cmd) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[cmd].push_back({std::nullopt});
  }
  // Leaves the CMAC of segment i all zero.
  void zero_cmac(uint32_t i) { zero_cmac_ = i; }
  std::vector<emu::SpMessage> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The segments the SP found in the buffer at CALC_CMAC.
  std::vector<Bytes> segments() {
    std::lock_guard<std::mutex> lock(mu_);
    return segments_;
  }

 private:
  std::optional<emu::SpMessage> serve(const emu::SpMessage& req) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    uint32_t cmd = 0;
    if (req.payload.size() >= 4) memcpy(&cmd, req.payload.data(), 4);
    if (cmd == kSetBuf && req.has_dma_table) buffer_ = req.dma_table[0].memory;
    if (cmd == kCalcCmac) calc_cmacs();
    emu::SpMessage reply;
    auto& q = replies_[cmd];
    if (!q.empty()) {
      Reply r = q.front();
      q.pop_front();
      if (!r.payload) return std::nullopt;
      reply.payload = *r.payload;
      return reply;
    }
    reply.payload.resize(4);
    memcpy(reply.payload.data(), &kSuccess, 4);
    return reply;
  }

  void calc_cmacs() {
    if (!buffer_ || buffer_->size < 52) return;
    const uint8_t* b = buffer_->data;
    uint32_t n;
    memcpy(&n, b + 4, 4);
    if (n > 11) return;
    uint64_t off = 0;
    segments_.clear();
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t size;
      memcpy(&size, b + 8 + 4 * i, 4);
      if (52 + off + size > buffer_->size) return;
      segments_.emplace_back(b + 52 + off, b + 52 + off + size);
      off += size;
    }
    for (uint32_t i = 0; i < n; ++i) {
      Bytes c = i == zero_cmac_ ? Bytes(16, 0) : cmac_of(segments_[i].data(), segments_[i].size());
      if (52 + off + 16 * (i + 1) > buffer_->size) return;
      memcpy(buffer_->data + 52 + off + 16 * i, c.data(), 16);
    }
  }

  std::mutex mu_;
  std::map<uint32_t, std::deque<Reply>> replies_;
  std::vector<emu::SpMessage> requests_;
  std::vector<Bytes> segments_;
  std::shared_ptr<emu::DmaRegion> buffer_;
  uint32_t zero_cmac_ = 0xFFFFFFFF;
};

}  // namespace iar_test
