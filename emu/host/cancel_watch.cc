// One thread for every watched connection, sleeping in epoll_wait: no
// command's connection is polled while nothing arrives.
#include "host/cancel_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "kernel/waits.h"

namespace emu::host {
namespace {

// mu guards flags and last_token, which the callers' threads and the epoll thread share; epoll_fd
// is set before that thread starts and does not change afterwards.
struct Watcher {
  std::mutex mu;
  std::map<uint64_t, std::atomic<bool>*> flags;  // by token
  uint64_t last_token = 0;
  int epoll_fd = -1;

  Watcher() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd >= 0) std::thread([this] { run(); }).detach();
  }

  void run() {
    struct epoll_event events[16];
    for (;;) {
      int n = epoll_wait(epoll_fd, events, 16, -1);
      if (n < 0) continue;  // EINTR
      std::lock_guard<std::mutex> lock(mu);
      bool woke = false;
      for (int i = 0; i < n; ++i) {
        auto it = flags.find(events[i].data.u64);
        // An unwatch can take the lock between epoll_wait returning and this loop, so an event
        // whose token is gone is dropped: its flag may no longer exist.
        if (it == flags.end()) continue;
        it->second->store(true);
        woke = true;
      }
      if (woke) notify_all_waiters();
    }
  }
};

Watcher& watcher() {
  static Watcher* w = new Watcher();  // never destroyed: its thread runs until the host ends
  return *w;
}

}  // namespace

uint64_t CancelWatch::watch(int sock, std::atomic<bool>* flag) {
  Watcher& w = watcher();
  if (w.epoll_fd < 0) return 0;
  std::lock_guard<std::mutex> lock(w.mu);
  flag->store(false);
  // Tokens start at 1, which leaves 0 to mean failure, and are not reused: a late event of watch 5
  // cannot set the flag of watch 6 on the same socket.
  const uint64_t token = ++w.last_token;
  w.flags[token] = flag;
  struct epoll_event ev = {};
  // One-shot, because the watcher does not read the bytes: a level-triggered entry would otherwise
  // wake the thread again and again until someone did.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = token;
  if (epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, sock, &ev) != 0) {
    w.flags.erase(token);
    return 0;
  }
  return token;
}

void CancelWatch::unwatch(int sock, uint64_t token) {
  Watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mu);
  // Flags are set under the same lock, so once this returns the watcher no longer touches the
  // caller's flag.
  w.flags.erase(token);
  epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, sock, nullptr);
}

}  // namespace emu::host
