#include "cuse/callers.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "kernel/release.h"
#include "vekar_platform/dma_buf.h"

namespace emu::cuse {
namespace {

// Keys of the processes served through the nodes: apart from those of the
// forwarding processes (counted up from 1 by the host's socket).
constexpr uint64_t kKeyBase = uint64_t{1} << 62;

struct Known {
  uint64_t key;
  std::shared_ptr<vekar::unique_fd> pidfd;
};

// Never destroyed: the watcher and the request threads run until the end.
struct Callers {
  std::mutex mu;
  std::map<pid_t, Known> by_pid;  // thread-group ids
  uint64_t last_key = kKeyBase;
  int epoll_fd = -1;
  bool watching = false;
};
Callers& callers() {
  static Callers* c = new Callers();
  return *c;
}

bool ended(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Forgets the process `pid` when it is still the one of `key`; true then.
bool forget(pid_t pid, uint64_t key) {
  Callers& c = callers();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.by_pid.find(pid);
  if (it == c.by_pid.end() || it->second.key != key) return false;
  epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, it->second.pidfd->get(), nullptr);
  c.by_pid.erase(it);
  return true;
}

void* watch(void*) {
  Callers& c = callers();
  for (;;) {
    struct epoll_event ev[16];
    const int n = epoll_wait(c.epoll_fd, ev, 16, -1);
    for (int i = 0; i < n; ++i) {
      const pid_t pid = static_cast<pid_t>(ev[i].data.u64 >> 32);
      uint64_t key = 0;
      {
        std::lock_guard<std::mutex> lock(c.mu);
        auto it = c.by_pid.find(pid);
        if (it != c.by_pid.end()) key = it->second.key;
      }
      if (key != 0 && forget(pid, key)) release_process(key);
    }
  }
  return nullptr;
}

// Starts the watcher once; mu held.
int start_watching(Callers& c) {
  if (c.watching) return 0;
  c.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (c.epoll_fd < 0) return -errno;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, watch, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return -rc;
  c.watching = true;
  return 0;
}

pid_t thread_group_of(pid_t tid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(tid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[256];
  pid_t tgid = -1;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (sscanf(line, "Tgid: %d", &tgid) == 1) break;
  }
  fclose(f);
  return tgid;
}

}  // namespace

int caller_of(pid_t tid, CallerProcess* out) {
  const pid_t pid = thread_group_of(tid);
  if (pid <= 0) return -ESRCH;
  Callers& c = callers();
  uint64_t stale = 0;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (int rc = start_watching(c); rc != 0) return rc;
    auto it = c.by_pid.find(pid);
    if (it != c.by_pid.end() && !ended(it->second.pidfd->get())) {
      *out = {it->second.key, pid, it->second.pidfd};
      return 0;
    }
    if (it != c.by_pid.end()) {  // its number is another's now
      stale = it->second.key;
      epoll_ctl(c.epoll_fd, EPOLL_CTL_DEL, it->second.pidfd->get(), nullptr);
      c.by_pid.erase(it);
    }
  }
  if (stale != 0) release_process(stale);
  auto pidfd = std::make_shared<vekar::unique_fd>(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd->ok()) return -errno;
  std::lock_guard<std::mutex> lock(c.mu);
  auto [it, fresh] = c.by_pid.try_emplace(pid, Known{0, pidfd});
  if (fresh) {
    it->second.key = ++c.last_key;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(pid) << 32;
    if (epoll_ctl(c.epoll_fd, EPOLL_CTL_ADD, pidfd->get(), &ev) != 0) {
      const int err = errno;
      c.by_pid.erase(it);
      return -err;
    }
  }
  *out = {it->second.key, pid, it->second.pidfd};
  return 0;
}

void release_if_gone(const CallerProcess& p) {
  if (p.pidfd && ended(p.pidfd->get())) release_process(p.key);
}

vekar::unique_fd take_descriptor(const CallerProcess& p, int fd) {
  if (fd < 0 || !p.pidfd) return vekar::unique_fd();
  return vekar::unique_fd(static_cast<int>(syscall(SYS_pidfd_getfd, p.pidfd->get(), fd, 0)));
}

int buffer_verdict(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return -EBADF;
  const std::string label = vekar_platform::dma_buf_label_of(fd);
  vekar_platform::DmaBufLabel parsed;
  if (!vekar_platform::parse_dma_buf_label(label, &parsed)) return -EINVAL;
  return parsed.shared_with_sp ? 0 : -EACCES;
}

}  // namespace emu::cuse
