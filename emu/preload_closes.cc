// The closes of a preloaded process, watched: close, close_range, closefrom,
// dup2, dup3 and fclose pass to libc, and forget what the interposer knew of
// the numbers they free, before and after they do (kernel/nodes.h). Only
// when these are the definitions the process's calls bind to (not those of a
// runtime loaded before) does the interposer keep node descriptors at all.
// A close of a range leaves the emulator's own connections to its host open
// (host/client.h): a program that closes every number it does not know of
// keeps its device, as it would on a device.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "host/client.h"
#include "kernel/nodes.h"
#include "preload_closes.h"

namespace {

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using CloseFn = int (*)(int);
using CloseRangeFn = int (*)(unsigned, unsigned, int);
using CloseFromFn = void (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using FcloseFn = int (*)(FILE*);

struct Next {
  CloseFn close = next<CloseFn>("close");
  CloseRangeFn close_range = next<CloseRangeFn>("close_range");
  CloseFromFn closefrom = next<CloseFromFn>("closefrom");
  Dup2Fn dup2 = next<Dup2Fn>("dup2");
  Dup3Fn dup3 = next<Dup3Fn>("dup3");
  FcloseFn fclose = next<FcloseFn>("fclose");
};
// Resolved by the library's constructor, before the process runs code of its
// own (a first close in a signal handler, or in a child forked from a
// process with threads, must not call into the dynamic loader).
const Next& libc() {
  static const Next n;
  return n;
}
__attribute__((constructor(101))) void resolve_libc() { libc(); }

void forget(int fd) {
  if (fd >= 0) emu::forget_fds(static_cast<unsigned>(fd), static_cast<unsigned>(fd));
}

int libc_close_range(unsigned first, unsigned last, int flags) {
  const CloseRangeFn f = libc().close_range;
  return f != nullptr ? f(first, last, flags) : static_cast<int>(syscall(SYS_close_range, first, last, flags));
}

// Calls close_gap(from, to) for each run of [first, last] (first <= last)
// that holds none of `own` (ascending).
template <class F>
void for_each_gap(unsigned first, unsigned last, const std::vector<int>& own, F close_gap) {
  unsigned from = first;
  for (const int fd : own) {
    const unsigned n = static_cast<unsigned>(fd);
    if (n < from || n > last) continue;
    if (n > from) close_gap(from, n - 1);
    if (n == last) return;
    from = n + 1;
  }
  close_gap(from, last);
}

// close_range of [first, last] (first <= last) but for the emulator's own
// connections: 0, or -1 with the errno of the first part that failed.
int close_range_around_own(unsigned first, unsigned last, int flags) {
  int failure = 0;
  for_each_gap(first, last, emu::host::own_descriptors(), [&](unsigned from, unsigned to) {
    if (libc_close_range(from, to, flags) != 0 && failure == 0) failure = errno;
  });
  if (failure == 0) return 0;
  errno = failure;
  return -1;
}

// closefrom but for the emulator's own connections. The numbers up to the
// last of them are closed by close_range, or one by one where the kernel has
// none; the rest by libc's closefrom, which has its own way without it.
void closefrom_around_own(unsigned first) {
  const std::vector<int> own = emu::host::own_descriptors();
  unsigned from = first;
  if (!own.empty() && static_cast<unsigned>(own.back()) >= first) {
    const unsigned last = static_cast<unsigned>(own.back());
    for_each_gap(first, last, own, [](unsigned gap_from, unsigned gap_to) {
      if (libc_close_range(gap_from, gap_to, 0) == 0 || errno != ENOSYS) return;
      for (unsigned fd = gap_from; fd <= gap_to; ++fd) libc().close(static_cast<int>(fd));
    });
    from = last + 1;
  }
  if (const CloseFromFn f = libc().closefrom; f != nullptr && from <= INT_MAX) {
    f(static_cast<int>(from));
  } else {
    syscall(SYS_close_range, from, ~0u, 0);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) int vekar_watched_close(int fd) {
  forget(fd);
  const CloseFn f = libc().close;
  const int rc = f != nullptr ? f(fd) : static_cast<int>(syscall(SYS_close, fd));
  forget(fd);
  return rc;
}
__attribute__((visibility("default"), alias("vekar_watched_close"))) int close(int fd);

__attribute__((visibility("default"))) int close_range(unsigned first, unsigned last, int flags) {
  if (first > last) return libc_close_range(first, last, flags);  // the kernel's EINVAL
  emu::forget_fds(first, last);
  const int rc = close_range_around_own(first, last, flags);
  emu::forget_fds(first, last);
  return rc;
}

__attribute__((visibility("default"))) void closefrom(int lowfd) {
  const unsigned first = lowfd < 0 ? 0 : static_cast<unsigned>(lowfd);
  emu::forget_fds(first, UINT_MAX);
  closefrom_around_own(first);
  emu::forget_fds(first, UINT_MAX);
}

__attribute__((visibility("default"))) int dup2(int oldfd, int newfd) {
  forget(newfd);
  const Dup2Fn f = libc().dup2;
  const int rc = f != nullptr ? f(oldfd, newfd) : static_cast<int>(syscall(SYS_dup3, oldfd, newfd, 0));
  forget(newfd);
  return rc;
}

__attribute__((visibility("default"))) int dup3(int oldfd, int newfd, int flags) {
  forget(newfd);
  const Dup3Fn f = libc().dup3;
  const int rc = f != nullptr ? f(oldfd, newfd, flags) : static_cast<int>(syscall(SYS_dup3, oldfd, newfd, flags));
  forget(newfd);
  return rc;
}

// A stream's close closes its descriptor inside libc.
__attribute__((visibility("default"))) int fclose(FILE* stream) {
  const int fd = stream != nullptr ? fileno(stream) : -1;
  forget(fd);
  const FcloseFn f = libc().fclose;
  const int rc = f != nullptr ? f(stream) : EOF;
  forget(fd);
  return rc;
}

}  // extern "C"

bool emu_closes_are_watched() {
  return dlsym(RTLD_DEFAULT, "close") == reinterpret_cast<void*>(&vekar_watched_close);
}

void emu_watch_closes() {
  if (emu_closes_are_watched()) emu::remember_node_fds();
}
