// The closes of a preloaded process, watched: close, close_range, closefrom,
// dup2, dup3 and fclose pass to libc unchanged, and forget what the
// interposer knew of the numbers they free, before and after they do
// (kernel/nodes.h). Only when these are the definitions the process's calls
// bind to (not those of a runtime loaded before) does the interposer keep
// node descriptors at all.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>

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
  emu::forget_fds(first, last);
  const CloseRangeFn f = libc().close_range;
  const int rc = f != nullptr ? f(first, last, flags) : static_cast<int>(syscall(SYS_close_range, first, last, flags));
  emu::forget_fds(first, last);
  return rc;
}

__attribute__((visibility("default"))) void closefrom(int lowfd) {
  const unsigned first = lowfd < 0 ? 0 : static_cast<unsigned>(lowfd);
  emu::forget_fds(first, UINT_MAX);
  if (const CloseFromFn f = libc().closefrom; f != nullptr) {
    f(lowfd);
  } else {
    syscall(SYS_close_range, first, ~0u, 0);
  }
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
