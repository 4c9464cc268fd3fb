// What every run of an IAR flow leaves in the database, whatever failed: each
// record whole (a CMAC 16 bytes, a hash 32, a hash segment 1 to 8192, the
// state file 4 bytes holding a state), and, once a flow has finished, each
// hash recomputable: equal to the SHA-256 of the image copy filed beside it
// (X.hsh beside X.b01 or X.sig, X.hsh.new beside X.b01.new or X.sig.new),
// unless it is recovery's placeholder or a promotion of X is under way (its
// X.hsh.new still there). Temporary files (".NAME.*.tmp") are a write's own
// and not looked at.
#pragma once

#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device_paths.h"
#include "iar_support.h"
#include "test_files.h"

namespace vekar_test {

inline bool is_placeholder_hash(const Bytes& b) {
  if (b.size() != 32) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != 0x61 + i) return false;
  }
  return true;
}

// What is wrong with the database's files, one line each; empty when nothing.
// `dirs`: the directories to look at (empty: both).
inline std::vector<std::string> database_faults(bool recomputable, std::vector<std::string> dirs = {}) {
  std::vector<std::string> out;
  auto ends = [](const std::string& s, const std::string& end) { return s.ends_with(end); };
  if (dirs.empty()) dirs = {kPersist, kKivNvm};
  for (const std::string& dir : dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with(".") || !e.is_regular_file()) continue;
      const std::string path = dir + name;
      const Bytes b = file_bytes(path);
      const auto bad = [&](const char* what) { out.push_back(path + ": " + what + " (" + std::to_string(b.size()) + " bytes)"); };
      if (ends(name, ".mac") && b.size() != 16) bad("a CMAC not 16 bytes");
      if ((ends(name, ".hsh") || ends(name, ".hsh.new")) && b.size() != 32) bad("a hash not 32 bytes");
      if (ends(name, ".hsg") && (b.empty() || b.size() > 8192)) bad("a hash segment of no or too many bytes");
      if (name == "iar_state.bin") {
        int32_t v = -1;
        if (b.size() == 4) memcpy(&v, b.data(), 4);
        if (v != 0 && v != 1 && v != 3 && v != 7) bad("a state file without a state");
      }
      if (!recomputable || is_placeholder_hash(b)) continue;
      const bool pending = ends(name, ".hsh.new");
      if (!pending && !ends(name, ".hsh")) continue;
      const std::string base = name.substr(0, name.size() - (pending ? 8 : 4));
      if (!pending && exists(dir + base + ".hsh.new")) continue;
      for (const char* ext : {".b01", ".sig"}) {
        const std::string copy = dir + base + ext + (pending ? ".new" : "");
        if (exists(copy) && sha256(file_bytes(copy)) != b) out.push_back(path + ": not the hash of " + copy);
      }
    }
  }
  return out;
}

}  // namespace vekar_test
