// The SP's own walk of its firmware file at boot: the firmware's own ELF
// image at offset 0, then the next images, each found by the ELF magic at a
// 4-byte step from the end of the one before: nvm, asym, crypt, keym, and up
// to three 3rd-party UEFI apps. Each image's CMAC is the device key's
// AES-CMAC over its hash segment; one the SP cannot compute (no hash segment,
// or an image that is not authentic, sp/image_auth.h) is published as the
// invalid fill, a UEFI app that is not there as zeros.
#include "sp/published_cmacs.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>

#include <vekar_base/unique_fd.h>

#include "emu/sandbox.h"
#include "sp/image_auth.h"
#include "sp/image_cmac.h"
#include "sp/sp_state.h"
#include "sp/sysfs.h"

namespace emu {
namespace {

constexpr size_t kPackedPlatformApps = 4;
constexpr size_t kEhdrSize = 52, kPhdrSize = 32;

// A regular file only: opening without blocking, so that a FIFO or a device
// put in the image's place cannot hold the boot.
std::optional<std::vector<uint8_t>> read_whole(const std::string& path) {
  vekar::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return std::nullopt;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof(buf))) > 0) bytes.insert(bytes.end(), buf, buf + n);
  if (n < 0) return std::nullopt;
  return bytes;
}

// The firmware file's name as the firmware-name file gives it.
std::string firmware_file_name(const State& s) REQUIRES(s.mu) {
  const std::string& text = s.sp->firmware_name_file;
  return text.substr(0, text.find('\n'));
}

uint32_t u32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

// Where the ELF image at the start of `b` ends: the furthest end of its
// program headers' segments; nothing when its headers do not fit.
std::optional<size_t> image_extent(std::span<const uint8_t> b) {
  if (b.size() < kEhdrSize || memcmp(b.data(), "\x7F" "ELF", 4) != 0) return std::nullopt;
  uint16_t phnum;
  memcpy(&phnum, b.data() + 44, 2);
  const uint64_t phoff = u32(b, 28);
  if (phnum == 0 || phoff + uint64_t{phnum} * kPhdrSize > b.size()) return std::nullopt;
  uint64_t end = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    const size_t at = static_cast<size_t>(phoff) + size_t{i} * kPhdrSize;
    end = std::max<uint64_t>(end, uint64_t{u32(b, at + 4)} + u32(b, at + 16));
  }
  if (end == 0 || end > b.size()) return std::nullopt;
  return static_cast<size_t>(end);
}

// The next ELF magic at or after `from`, in 4-byte steps.
std::optional<size_t> next_image(std::span<const uint8_t> b, size_t from) {
  for (size_t at = from; at + 4 <= b.size(); at += 4) {
    if (memcmp(b.data() + at, "\x7F" "ELF", 4) == 0) return at;
  }
  return std::nullopt;
}

Cmac invalid_cmac() {
  Cmac c;
  c.fill(kInvalidCmacFill);
  return c;
}

std::optional<Cmac> cmac_of(const State& s, std::span<const uint8_t> image) REQUIRES(s.mu) {
  auto segment = find_hash_segment(image);
  if (!segment) return std::nullopt;
  return aes_cmac(s.sp->device_key, *segment);
}

CalculatedCmacs calculate(const State& s, std::span<const uint8_t> fw) REQUIRES(s.mu) {
  CalculatedCmacs out;
  out.firmware = invalid_cmac();
  for (size_t i = 0; i < kPackedPlatformApps; ++i) out.apps[i] = invalid_cmac();
  // Walks on while each image is whole; the first that is not ends the walk.
  size_t at = 0;
  for (size_t k = 0; k < 1 + kCalcAppsEntries; ++k) {
    if (k > 0) {
      auto found = next_image(fw, at);
      if (!found) break;
      at = *found;
    }
    const std::span<const uint8_t> rest = fw.subspan(at);
    auto extent = image_extent(rest);
    Cmac& slot = k == 0 ? out.firmware : out.apps[k - 1];
    if (!extent) break;
    const std::span<const uint8_t> image = rest.first(*extent);
    // The SP vouches only for an authentic image (a 3rd-party UEFI app's
    // slot too, which stays zero only when the app is not there).
    if (!image_is_authentic(s.sp->vendor_key, image)) {
      slot = invalid_cmac();
    } else if (auto c = cmac_of(s, image)) {
      slot = *c;
    }
    at += *extent;
  }
  return out;
}

std::vector<uint8_t> bytes_of(const Cmac& c) { return std::vector<uint8_t>(c.begin(), c.end()); }

}  // namespace

void write_published_files(State& s) {
  if (!sandbox::inside()) return;  // never outside the sandbox
  const PublishedCmacsState& p = s.sp->published;
  std::vector<uint8_t> fw = p.fw_file_override.value_or(bytes_of(p.calculated.firmware));
  std::vector<uint8_t> apps;
  if (p.apps_file_override) {
    apps = *p.apps_file_override;
  } else {
    for (const Cmac& c : p.calculated.apps) apps.insert(apps.end(), c.begin(), c.end());
  }
  write_sysfs_file("calc_fw_cmac", std::string(fw.begin(), fw.end()));
  write_sysfs_file("calc_apps_cmac", std::string(apps.begin(), apps.end()));
}

void publish_calculated_cmacs(State& s) {
  if (!sandbox::inside()) return;
  const std::string path = std::string(sandbox::kImageDir) + "/" + firmware_file_name(s);
  const std::vector<uint8_t> fw = read_whole(path).value_or(std::vector<uint8_t>{});
  s.sp->published.calculated = calculate(s, fw);
  write_published_files(s);
}

}  // namespace emu
