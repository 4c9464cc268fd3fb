// The libc calls that change files, defined in the test binary: each passes
// on to the next definition (libc's, or a sanitizer's in front of it), after
// noting and, when it is the armed target, failing a call on a database path.
// The library's file writes go through exactly these calls (its temporary
// files' opens, write and fwrite on an unbuffered stream, fsync, syncfs and
// sync_file_range, rename, mkdir, unlink, unlinkat, remove); the rest are the
// usual siblings.
#undef _FORTIFY_SOURCE
#include "file_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace vekar_test::file_faults {
namespace {

constexpr const char* kDbDirs[] = {"/mnt/vendor/persist/iar_db", "/mnt/vendor/kivnvm/iar_db"};

std::atomic<bool> g_armed{false};
std::mutex g_mu;
Target g_target;          // guarded by g_mu
int g_matched = 0;        // calls seen that match the target; guarded by g_mu
bool g_failed = false;    // guarded by g_mu
std::vector<Op> g_ops;    // guarded by g_mu

// Repeated slashes squeezed; a temporary file's random part made '*'
// (".NAME.XXXXXX.tmp").
std::string normalised(const std::string& raw) {
  std::string p;
  for (char c : raw) {
    if (c == '/' && !p.empty() && p.back() == '/') continue;
    p += c;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  constexpr size_t kRandom = 6;
  const std::string tmp = ".tmp";
  if (p.size() - base > 1 + kRandom + 1 + tmp.size() && p[base] == '.' &&
      p.compare(p.size() - tmp.size(), tmp.size(), tmp) == 0 && p[p.size() - tmp.size() - kRandom - 1] == '.') {
    p.replace(p.size() - tmp.size() - kRandom, kRandom, "*");
  }
  return p;
}

bool in_database(const std::string& p) {
  for (const char* dir : kDbDirs) {
    const size_t n = strlen(dir);
    if (p.compare(0, n, dir) == 0 && (p.size() == n || p[n] == '/')) return true;
  }
  return false;
}

std::string fd_path(int fd) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return std::string();
  std::string p(target, static_cast<size_t>(n));
  constexpr char kDeleted[] = " (deleted)";
  const size_t d = strlen(kDeleted);
  if (p.size() > d && p.compare(p.size() - d, d, kDeleted) == 0) p.resize(p.size() - d);
  return p;
}

// The path a call names; nothing while disarmed (no call is noted then).
std::string at_path(int dirfd, const char* path) {
  if (path == nullptr || !g_armed.load(std::memory_order_acquire)) return std::string();
  if (path[0] == '/' || dirfd == AT_FDCWD) return path;
  const int saved = errno;
  std::string dir = fd_path(dirfd);
  errno = saved;
  return dir + "/" + path;
}

// Notes the call; true (with errno set) when it is the one to fail.
bool fails(Kind kind, const std::string& raw) {
  if (!g_armed.load(std::memory_order_acquire) || raw.empty()) return false;
  const int saved = errno;
  const std::string p = normalised(raw);
  if (!in_database(p)) {
    errno = saved;
    return false;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_ops.push_back(Op{kind, p});
  if (g_failed || g_target.path.empty() || g_target.kind != kind || g_target.path != p) {
    errno = saved;
    return false;
  }
  if (g_matched++ != g_target.skip) {
    errno = saved;
    return false;
  }
  g_failed = true;
  errno = g_target.err;
  return true;
}

bool fails_fd(Kind kind, int fd) {
  if (!g_armed.load(std::memory_order_acquire)) return false;
  const int saved = errno;
  const std::string path = fd_path(fd);
  errno = saved;
  return fails(kind, path);
}

bool opens_for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::open:
      return "open for writing";
    case Kind::write:
      return "write";
    case Kind::sync:
      return "flush";
    case Kind::rename:
      return "rename";
    case Kind::mkdir:
      return "mkdir";
    case Kind::unlink:
      return "unlink";
  }
  return "?";
}

void arm(const Target& target) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_target = target;
  g_target.path = target.path.empty() ? std::string() : normalised(target.path);
  g_matched = 0;
  g_failed = false;
  g_ops.clear();
  g_armed.store(true, std::memory_order_release);
}

std::vector<Op> disarm() {
  g_armed.store(false, std::memory_order_release);
  std::lock_guard<std::mutex> lock(g_mu);
  return std::move(g_ops);
}

bool target_failed() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_failed;
}

}  // namespace vekar_test::file_faults

using vekar_test::file_faults::at_path;
using vekar_test::file_faults::fails;
using vekar_test::file_faults::fails_fd;
using vekar_test::file_faults::Kind;
using vekar_test::file_faults::next;
using vekar_test::file_faults::opens_for_writing;

namespace {

mode_t mode_argument(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// A build with 64-bit file offsets (-D_FILE_OFFSET_BITS=64, which a 32-bit
// build needs and a 64-bit one may set) has its headers name open and openat
// open64 and openat64: the definitions below are those, and libc's are looked
// up so.
#if defined(__USE_FILE_OFFSET64)
#define VEKAR_OFFSETS_REDIRECTED 1
constexpr char kOpenName[] = "open64";
constexpr char kOpenAtName[] = "openat64";
#else
#define VEKAR_OFFSETS_REDIRECTED 0
constexpr char kOpenName[] = "open";
constexpr char kOpenAtName[] = "openat";
#endif

using OpenAt = int (*)(int, const char*, int, ...);
using Open = int (*)(const char*, int, ...);

int open_at(OpenAt real, int dirfd, const char* path, int flags, mode_t mode) {
  if (opens_for_writing(flags) && fails(Kind::open, at_path(dirfd, path))) return -1;
  return real(dirfd, path, flags, mode);
}

int open_path(Open real, const char* path, int flags, mode_t mode) {
  if (opens_for_writing(flags) && fails(Kind::open, at_path(AT_FDCWD, path))) return -1;
  return real(path, flags, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const Open real = next<Open>(kOpenName);
  return open_path(real, path, flags, mode);
}

#if !VEKAR_OFFSETS_REDIRECTED
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const Open real = next<Open>("open64");
  return open_path(real, path, flags, mode);
}

#endif

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const OpenAt real = next<OpenAt>(kOpenAtName);
  return open_at(real, dirfd, path, flags, mode);
}

#if !VEKAR_OFFSETS_REDIRECTED
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const OpenAt real = next<OpenAt>("openat64");
  return open_at(real, dirfd, path, flags, mode);
}

#endif

ssize_t write(int fd, const void* buf, size_t count) {
  if (fails_fd(Kind::write, fd)) return -1;
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buf, count);
}

size_t fwrite(const void* buf, size_t size, size_t n, FILE* stream) {
  if (size != 0 && n != 0 && fails_fd(Kind::write, fileno(stream))) return 0;
  static const auto real = next<size_t (*)(const void*, size_t, size_t, FILE*)>("fwrite");
  return real(buf, size, n, stream);
}

int fsync(int fd) {
  if (fails_fd(Kind::sync, fd)) return -1;
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

int fdatasync(int fd) {
  if (fails_fd(Kind::sync, fd)) return -1;
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

int syncfs(int fd) {
  if (fails_fd(Kind::sync, fd)) return -1;
  static const auto real = next<int (*)(int)>("syncfs");
  return real(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  if (fails_fd(Kind::sync, fd)) return -1;
  static const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  return real(fd, offset, nbytes, flags);
}

int rename(const char* from, const char* to) {
  if (fails(Kind::rename, at_path(AT_FDCWD, to))) return -1;
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (fails(Kind::rename, at_path(to_dir, to))) return -1;
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(from_dir, from, to_dir, to);
}

int mkdir(const char* path, mode_t mode) {
  if (fails(Kind::mkdir, at_path(AT_FDCWD, path))) return -1;
  static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
  return real(path, mode);
}

int unlink(const char* path) {
  if (fails(Kind::unlink, at_path(AT_FDCWD, path))) return -1;
  static const auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  if (fails(Kind::unlink, at_path(dirfd, path))) return -1;
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  return real(dirfd, path, flags);
}

int remove(const char* path) {
  if (fails(Kind::unlink, at_path(AT_FDCWD, path))) return -1;
  static const auto real = next<int (*)(const char*)>("remove");
  return real(path);
}

}  // extern "C"
