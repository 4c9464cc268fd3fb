// Shared helpers of the IAR database tests: the database directories, raw
// files, directory listings and a scope without the capability to chown.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_paths.h"
#include "iar_support.h"
#include "log_matchers.h"
#include "vekar.h"

namespace iar_db_test {

using Bytes = std::vector<uint8_t>;

using vekar_test::kPersist;
using vekar_test::kKivNvm;
using vekar_test::kImages;
using vekar_test::kStateFile;
using vekar_test::make_db_dirs;
using vekar_test::sha256;
inline constexpr const char* kDbTag = "iardb";
inline constexpr const char* kLibTag = "iarlib";
// The emulated SP publishes "tevo1t.b01" as the firmware's file name.
inline constexpr const char* kFw = "tevo1t";

inline Bytes bytes_of(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// n bytes derived from a seed (never all zero).
inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  if (n != 0 && std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) b[0] = 1;
  return b;
}

inline void put_file(const std::string& path, const Bytes& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
  close(fd);
}

// The file's bytes; *found (when given) tells whether it could be read.
inline Bytes get_file(const std::string& path, bool* found = nullptr) {
  Bytes out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (found != nullptr) *found = fd >= 0;
  if (fd < 0) return out;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline struct stat stat_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Entries of a directory other than "." and "..", in directory order.
inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

inline std::vector<std::string> sorted_listing(const std::string& dir) {
  auto v = listing(dir);
  std::sort(v.begin(), v.end());
  return v;
}


// Whether a directory entry is a temporary file of an unfinished replacement.
inline bool is_temp_name(const std::string& n) {
  return n.size() > 5 && n[0] == '.' && n.compare(n.size() - 4, 4, ".tmp") == 0;
}

inline std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& n : listing(dir)) {
    if (is_temp_name(n)) out.push_back(n);
  }
  return out;
}

// For its lifetime the calling thread (which runs the code under test) lacks
// CAP_CHOWN, so that chown to another owner fails with EPERM even as root.
class WithoutChownCapability {
 public:
  WithoutChownCapability() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    ok_ = syscall(SYS_capget, &hdr_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~(1u << CAP_CHOWN);
    ok_ = syscall(SYS_capset, &hdr_, reduced) == 0;
  }
  ~WithoutChownCapability() {
    if (ok_) syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_ = {};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
};

// Fills the partition mounted at mount_dir until a write fails.
inline void fill_partition(const std::string& mount_dir) {
  int fd = open((mount_dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Bytes chunk(4096, 0x5a);
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
}

// Sets the file's modification time seconds_ago seconds back.
inline void age_file(const std::string& path, int seconds_ago) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

}  // namespace iar_db_test
