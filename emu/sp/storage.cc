#include "sp/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include <vekar_base/unique_fd.h>

#include "emu/sandbox.h"

namespace emu {
namespace {

constexpr const char* kDeviceKey = "device_key";
constexpr const char* kVendorKey = "vendor_key";
constexpr const char* kIarState = "iar_state";
constexpr const char* kSysparams = "sysparams";
constexpr const char* kSysdataDir = "sysdata";
constexpr const char* kFwCmacTable = "fw_cmac_table";

// The path of a storage file; empty outside a sandbox.
std::string path_of(const std::string& name) {
  if (!sandbox::inside()) return {};
  return std::string(sandbox::kSpStateDir) + "/" + name;
}

std::optional<std::vector<uint8_t>> read_all(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return read_whole_file(path);
}

// Writes a new file beside the old one and renames it over.
int write_all(const std::string& path, const void* data, size_t size) {
  // Without a path there is nothing to write and the store counts as done; the value then lives
  // only where the caller kept it in the state.
  if (path.empty()) return 0;
  // The pid keeps two processes off the same temporary file, and staying in the target's directory
  // lets rename replace it in one step.
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  vekar::unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.ok()) return -errno;
  const ssize_t n = write(fd.get(), data, size);
  // A short write fails too: 10 bytes of 16 gives EIO, and the old file stays.
  int err = n < 0 ? errno : (static_cast<size_t>(n) == size ? 0 : EIO);
  // The close's own failure (a write the file system could not keep) counts.
  if (close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(tmp.c_str());
  return -err;
}

int write_text(const std::string& path, const std::string& text) { return write_all(path, text.data(), text.size()); }

// A key file of N random bytes that another process of the sandbox may be
// making at the same time: made aside and linked in place, so that one key
// wins. A file of another size is replaced. Empty path: a key in memory.
template <size_t N>
void load_or_make_key(const std::string& path, const char* what, std::array<uint8_t, N>* out) {
  auto existing = read_all(path);
  if (existing && existing->size() == N) {
    std::copy(existing->begin(), existing->end(), out->begin());
    return;
  }
  std::array<uint8_t, N> key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    fprintf(stderr, "vekar-emu: no random bytes for the %s\n", what);
    abort();
  }
  *out = key;
  if (path.empty()) return;
  if (existing) fprintf(stderr, "vekar-emu: %s is not %zu bytes: a new key replaces it\n", path.c_str(), N);
  const std::string tmp = path + ".new" + std::to_string(getpid());
  if (write_all(tmp, key.data(), key.size()) != 0) return;
  if (existing) {
    rename(tmp.c_str(), path.c_str());
  } else if (link(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    if (auto theirs = read_all(path); theirs && theirs->size() == N) {
      std::copy(theirs->begin(), theirs->end(), out->begin());
    }
    return;
  }
  unlink(tmp.c_str());
}

void load_or_make_device_key(State& s) REQUIRES(s.mu) { load_or_make_key(path_of(kDeviceKey), "device key", &s.sp->device_key); }

std::map<uint32_t, uint32_t> read_sysparams(State& s) REQUIRES(s.mu) {
  auto bytes = read_all(path_of(kSysparams));
  if (!bytes) return s.sp->sysparams;
  std::map<uint32_t, uint32_t> out;
  std::string text(bytes->begin(), bytes->end());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    unsigned long id = 0, value = 0;
    char* rest = nullptr;
    id = strtoul(line.c_str(), &rest, 0);
    if (rest != line.c_str()) {
      char* after = nullptr;
      value = strtoul(rest, &after, 0);
      if (after != rest) out[static_cast<uint32_t>(id)] = static_cast<uint32_t>(value);
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path) {
  vekar::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
  if (n < 0) return std::nullopt;
  return out;
}

void open_storage(State& s) {
  if (sandbox::inside()) mkdir((path_of(kSysdataDir)).c_str(), 0700);
  s.sp->vendor_key = load_or_make_vendor_key(s);
  load_or_make_device_key(s);
  if (const std::string path = path_of(kIarState); !path.empty() && access(path.c_str(), F_OK) != 0) {
    write_text(path, "0\n");
  }
  if (auto table = read_all(path_of(kFwCmacTable)); table && table->size() == kFwCmacTableSize) {
    s.sp->fw_cmac_table = *table;
  }
}

std::optional<VendorKey> load_or_make_vendor_key(State& s) {
  const std::string path = path_of(kVendorKey);
  if (path.empty()) {
    // In memory only: one key for the life of the process.
    if (!s.sp->vendor_key) load_or_make_key(path, "vendor key", &s.sp->vendor_key.emplace());
    return s.sp->vendor_key;
  }
  if (access(path.c_str(), F_OK) != 0 && access(path_of(kDeviceKey).c_str(), F_OK) == 0) {
    fprintf(stderr,
            "vekar-emu: the SP's storage has a device key and no vendor key (made before images were signed): "
            "the SP authenticates no image\n");
    return std::nullopt;
  }
  VendorKey key;
  load_or_make_key(path, "vendor key", &key);
  return key;
}

uint32_t stored_iar_state(State& s) {
  auto bytes = read_all(path_of(kIarState));
  if (!bytes) return s.sp->iar_state;
  std::string text(bytes->begin(), bytes->end());
  char* end = nullptr;
  const unsigned long v = strtoul(text.c_str(), &end, 0);
  return end == text.c_str() || v > 0xFF ? 0 : static_cast<uint32_t>(v);
}

int store_iar_state(State& s, uint32_t value) {
  s.sp->iar_state = value;
  return write_text(path_of(kIarState), std::to_string(value) + "\n");
}

std::optional<uint32_t> stored_sysparam(State& s, uint32_t id) {
  auto params = read_sysparams(s);
  auto it = params.find(id);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

int store_sysparam(State& s, uint32_t id, uint32_t value) {
  auto params = read_sysparams(s);
  params[id] = value;
  s.sp->sysparams = params;
  std::string text;
  char line[32];
  for (const auto& [k, v] : params) {
    snprintf(line, sizeof(line), "%u 0x%08X\n", k, v);
    text += line;
  }
  return write_text(path_of(kSysparams), text);
}

std::optional<std::vector<uint8_t>> stored_sysdata(State& s, uint32_t id) {
  const std::string path = path_of(std::string(kSysdataDir) + "/" + std::to_string(id));
  if (!path.empty()) return read_all(path);
  auto it = s.sp->sysdata.find(id);
  if (it == s.sp->sysdata.end()) return std::nullopt;
  return it->second;
}

int store_sysdata(State& s, uint32_t id, const std::vector<uint8_t>& data) {
  s.sp->sysdata[id] = data;
  return write_all(path_of(std::string(kSysdataDir) + "/" + std::to_string(id)), data.data(), data.size());
}

int store_fw_cmac_table(State& s, std::vector<uint8_t> table) {
  s.sp->fw_cmac_table = std::move(table);
  const std::vector<uint8_t>& kept = *s.sp->fw_cmac_table;
  return write_all(path_of(kFwCmacTable), kept.data(), kept.size());
}

}  // namespace emu
