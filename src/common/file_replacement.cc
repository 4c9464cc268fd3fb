#include "common/file_replacement.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace vekar {
namespace {

// Longest part of the target's name kept in the temporary name, so that the
// temporary name stays within NAME_MAX (255) for any target name.
constexpr size_t kMaxBaseInTempName = 200;
constexpr size_t kSuffixLen = 6;
constexpr char kTempExt[] = ".tmp";
constexpr size_t kTempExtLen = sizeof(kTempExt) - 1;

// Must accept every character in random_suffix()'s alphabet, or leftovers with such a suffix would
// never be recognised as stale.
bool is_suffix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void random_suffix(char out[7]) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  // GRND_NONBLOCK avoids waiting for the entropy pool early in boot. The clock and pid fallback is
  // enough because O_EXCL in create(), not randomness, guarantees a new file.
  if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 20) ^
                 static_cast<uint64_t>(ts.tv_sec);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      v = v * 6364136223846793005ULL + 1442695040888963407ULL;
      b ^= static_cast<unsigned char>(v >> 33);
    }
  }
  // The alphabet has 62 characters, so byte 70 gives index 8, 'i'.
  for (int i = 0; i < 6; ++i) out[i] = kChars[bytes[i] % (sizeof(kChars) - 1)];
  out[6] = '\0';
}

}  // namespace

int file_replacement::examine(const char* target) {
  target_ = target;
  existed_ = false;
  if (lstat(target, &previous_) == 0) {
    existed_ = S_ISREG(previous_.st_mode);
    return 0;
  }
  return errno == ENOENT ? 0 : -errno;
}

int file_replacement::create() {
  size_t slash = target_.rfind('/');
  // The slash stays in dir: "/a/b" gives "/a/". The temporary file must share the target's
  // directory because rename() cannot cross file systems.
  std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  // The longest temporary name is then 1 + 200 + 1 + 6 + 4 = 212 bytes.
  if (base.size() > kMaxBaseInTempName) base.resize(kMaxBaseInTempName);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[7];
    random_suffix(suffix);
    temp_ = dir + "." + base + "." + suffix + ".tmp";
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      created_ = true;
      return 0;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

FILE* file_replacement::stream() {
  if (stream_ == nullptr && fd_ >= 0) {
    stream_ = fdopen(fd_, "wb");
    if (stream_ != nullptr) setvbuf(stream_, nullptr, _IONBF, 0);
  }
  return stream_;
}

// Call only when existed() is true; with no previous file, previous_ is all zeros and would assign
// owner 0.
int file_replacement::keep_owner() {
  if (fchown(fd_, previous_.st_uid, previous_.st_gid) != 0) return -errno;
  return 0;
}

int file_replacement::keep_mode() {
  if (fchmod(fd_, previous_.st_mode & 0777) != 0) return -errno;
  return 0;
}

void file_replacement::start_writeback() {
  if (stream_ != nullptr) fflush(stream_);
  if (fd_ < 0) return;
  const int saved = errno;
  sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  errno = saved;
}

int file_replacement::sync_file_system() {
  if ((stream_ != nullptr && fflush(stream_) != 0) || syncfs(fd_) != 0) {
    failed_ = step::sync;
    return -errno;
  }
  return 0;
}

int file_replacement::sync() {
  if ((stream_ != nullptr && fflush(stream_) != 0) || fsync(fd_) != 0) {
    failed_ = step::sync;
    return -errno;
  }
  return 0;
}

// fclose() also closes fd_, so just one of the two is called. Both members are cleared even on
// failure, which keeps discard() from closing the descriptor again.
int file_replacement::close() {
  int rc;
  if (stream_ != nullptr) {
    rc = fclose(stream_);
    stream_ = nullptr;
  } else {
    rc = ::close(fd_);
  }
  fd_ = -1;
  return rc;
}

int file_replacement::publish(bool sync_dir) {
  failed_ = step::none;
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    failed_ = step::rename;
    return -errno;
  }
  published_ = true;
  if (!sync_dir) return 0;
  if (int ret = sync_directory(directory().c_str()); ret != 0) {
    failed_ = step::sync_dir;
    return ret;
  }
  return 0;
}

std::string file_replacement::directory() const {
  size_t slash = target_.rfind('/');
  return slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
}

int replacement_batch::commit(bool flush_dirs, const std::vector<std::string>& cover_dirs) {
  failed_ = files_.size();
  failed_dir_.clear();
  dirs_.clear();
  // One flush per file system puts every temporary file on it on the device.
  std::vector<dev_t> flushed;
  for (size_t i = 0; i < files_.size(); ++i) {
    struct stat st;
    if (fstat(files_[i]->fd(), &st) != 0) {
      failed_ = i;
      return -errno;
    }
    bool seen = false;
    for (dev_t d : flushed) seen = seen || d == st.st_dev;
    if (seen) continue;
    if (int ret = files_[i]->sync_file_system(); ret != 0) {
      failed_ = i;
      return ret;
    }
    flushed.push_back(st.st_dev);
  }
  for (const std::string& dir : cover_dirs) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (dfd < 0 || fstat(dfd, &st) != 0) {
      const int err = errno;
      if (dfd >= 0) ::close(dfd);
      failed_dir_ = dir;
      return -err;
    }
    // Their new contents are on the device already (that commit flushed
    // them): the directory is all that is left, unless the flush of its file
    // system above covered it.
    bool seen = false;
    for (dev_t d : flushed) seen = seen || d == st.st_dev;
    const int ret = seen ? 0 : fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (ret != 0) {
      failed_dir_ = dir;
      return -err;
    }
  }
  std::vector<std::string>& dirs = dirs_;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i]->close() != 0) {
      failed_ = i;
      return -1;
    }
    if (int ret = files_[i]->publish(false); ret != 0) {
      failed_ = i;
      return ret;
    }
    std::string dir = files_[i]->directory();
    bool seen = false;
    for (const std::string& d : dirs) seen = seen || d == dir;
    if (!seen) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) {
    if (!flush_dirs) break;
    if (int ret = sync_directory(dir.c_str()); ret != 0) {
      failed_dir_ = dir;
      return ret;
    }
  }
  files_.clear();
  return 0;
}

void file_replacement::discard() {
  if (stream_ != nullptr || fd_ >= 0) {
    // errno is preserved so a caller can still report the original failure after cleanup.
    int saved = errno;
    close();
    errno = saved;
  }
  if (created_ && !published_) {
    int saved = errno;
    unlink(temp_.c_str());
    errno = saved;
  }
  created_ = false;
}

const char* step_name(file_replacement::step s) {
  switch (s) {
    case file_replacement::step::sync:
      return "fsync";
    case file_replacement::step::rename:
      return "rename";
    case file_replacement::step::sync_dir:
      return "directory fsync";
    case file_replacement::step::none:
      break;
  }
  return "write";
}

int sync_directory(const char* dir) {
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) {
    int err = errno;
    if (dfd >= 0) ::close(dfd);
    return -err;
  }
  ::close(dfd);
  return 0;
}

// "." + at least one character + "." + six suffix characters + ".tmp".
bool is_temporary_name(const char* name) {
  size_t len = strlen(name);
  // The shortest match has 13 characters, such as ".a.Ab12Cd.tmp". This check also keeps the
  // suffix pointer and suffix[-1] inside the name.
  if (name[0] != '.' || len < 2 + 1 + kSuffixLen + kTempExtLen) return false;
  if (strcmp(name + len - kTempExtLen, kTempExt) != 0) return false;
  const char* suffix = name + len - kTempExtLen - kSuffixLen;
  if (suffix[-1] != '.') return false;
  for (size_t i = 0; i < kSuffixLen; ++i) {
    if (!is_suffix_char(suffix[i])) return false;
  }
  return true;
}

int remove_stale_temporaries(const char* dir, time_t min_age_s) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -errno;
  // This descriptor belongs to d, and closedir() closes it.
  const int dfd = dirfd(d);
  const time_t now = time(nullptr);
  int removed = 0;
  while (struct dirent* e = readdir(d)) {
    if (!is_temporary_name(e->d_name)) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file changed in the future (a clock set back) is not taken for stale.
    if (st.st_mtime > now || now - st.st_mtime < min_age_s) continue;
    if (unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

}  // namespace vekar
