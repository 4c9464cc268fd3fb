// The floors of forwarded_bench, measured in the same run as the figures they
// bound, and those figures beside them:
//   - one forwarded exchange (send message + get message, the raw commands,
//     on the echo app) against the bare floor: the same two round trips of
//     the same message sizes over a SOCK_SEQPACKET socket pair between two
//     processes;
//   - one forwarded DMA-buffer sync (a command passing one descriptor)
//     against one SEQPACKET round trip of its sizes passing one descriptor;
//   - 16 client processes on 16 channels at once against 16 pairs of
//     processes doing the bare exchange at once: the round trip, and the
//     throughput against one process alone.
// A figure and its floor are measured in turns, kRepeats runs of each
// (kParallelRepeats of the parallel ones), and the best run of each is
// shown: on a shared machine the other runs measure its load as much as the
// code.
#pragma once

#include <dmabufheap/dmabufheap.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <vekar_base/unique_fd.h>

#include "host/forwarding.h"
#include "transport/driver.h"

namespace vekar_floors {

using Clock = std::chrono::steady_clock;

// Many short runs rather than a few long ones: a shared machine's other load
// comes in bursts, and a short run is more likely to fall between them.
inline constexpr int kRepeats = 31;
inline constexpr int kExchanges = 1500;        // per run, one process
inline constexpr int kParallel = 16;           // processes at once
inline constexpr int kParallelExchanges = 4000;  // per process and run
inline constexpr int kParallelRepeats = 5;       // runs of each parallel figure
inline constexpr const char* kChannelPrefix = "bench_";

// The channel of client process `i` in the parallel runs; an echo app must
// serve it in the host (attached before the host starts).
inline std::string channel_of(int i) { return kChannelPrefix + std::to_string(i); }

// The bytes a forwarded command's messages carry.
inline constexpr size_t kRequest = sizeof(emu::host::Request);
inline constexpr size_t kReply = sizeof(emu::host::Reply);
inline constexpr size_t kMessageHeader = sizeof(vekar::vekar_message_cmd);

// One bare round trip: a message of `out` bytes (with `fd` passed when not
// -1) and the answer of `back` bytes.
struct Trip {
  size_t out;
  size_t back;
};
// The trips of one forwarded exchange of `payload` bytes: send (the request,
// the header and payload; an empty reply) and get (the request and the
// header; the reply, the header and the payload).
inline std::vector<Trip> exchange_trips(size_t payload) {
  return {{kRequest + kMessageHeader + payload, kReply}, {kRequest + kMessageHeader, kReply + kMessageHeader + payload}};
}
// A DMA-buffer sync: its request and 8-byte record with the descriptor; an
// empty reply.
inline std::vector<Trip> sync_trips() { return {{kRequest + 8, kReply}}; }

// The server end: answers each message with the next trip's `back` bytes,
// closing the descriptors it gets, until the client closes.
[[noreturn]] inline void serve_trips(int sock, const std::vector<Trip>& trips) {
  std::vector<uint8_t> in(4096), out(4096);
  for (size_t next = 0;; next = (next + 1) % trips.size()) {
    struct iovec iov = {in.data(), in.size()};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) _exit(0);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      int fd;
      memcpy(&fd, CMSG_DATA(c), sizeof(fd));
      close(fd);
    }
    if (send(sock, out.data(), trips[next].back, MSG_NOSIGNAL) < 0) _exit(1);
  }
}

// One client round trip of `t`, passing `fd` when not -1. False on failure.
inline bool trip(int sock, const Trip& t, int fd, std::vector<uint8_t>& buf) {
  struct iovec iov = {buf.data(), t.out};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(fd));
  }
  if (sendmsg(sock, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(t.out)) return false;
  return recv(sock, buf.data(), buf.size(), 0) == static_cast<ssize_t>(t.back);
}

// A pair of processes for the bare floor: this end, and the server's pid.
struct Pair {
  vekar::unique_fd sock;
  pid_t server = -1;
};
inline Pair start_pair(const std::vector<Trip>& trips) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {};
  Pair p;
  p.sock.reset(fds[0]);
  vekar::unique_fd theirs(fds[1]);
  p.server = fork();
  if (p.server == 0) {
    p.sock.reset();
    serve_trips(theirs.get(), trips);
  }
  return p;
}
inline void stop_pair(Pair& p) {
  p.sock.reset();
  if (p.server > 0) waitpid(p.server, nullptr, 0);
}

// Nanoseconds per iteration of `body` run `count` times (false from it: -1).
inline double time_per(int count, const std::function<bool()>& body) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!body()) return -1;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

// The best of kRepeats runs of `ours` and of `floor`, run in turns.
struct Best {
  double ours = -1;
  double floor = -1;
};
inline Best best_in_turns(const std::function<double()>& ours, const std::function<double()>& floor) {
  Best b;
  for (int i = 0; i < kRepeats; ++i) {
    const double o = ours(), f = floor();
    if (o < 0 || f < 0) return {};
    b.ours = b.ours < 0 ? o : std::min(b.ours, o);
    b.floor = b.floor < 0 ? f : std::min(b.floor, f);
  }
  return b;
}

// Waits for the start: the go pipe closes.
inline void await_start(int go) {
  char c;
  while (read(go, &c, 1) > 0) {
  }
}

// The bare exchange of `trips` in this process against a server process,
// passing `fd` on the first trip when not -1: ns per exchange. With `go`,
// timed from when it closes.
inline double bare(const std::vector<Trip>& trips, int fd, int count, int go = -1) {
  Pair p = start_pair(trips);
  if (!p.sock.ok() || p.server < 0) return -1;
  std::vector<uint8_t> buf(4096, 0x42);
  if (go >= 0) await_start(go);
  const double ns = time_per(count, [&] {
    for (size_t i = 0; i < trips.size(); ++i) {
      if (!trip(p.sock.get(), trips[i], i == 0 ? fd : -1, buf)) return false;
    }
    return true;
  });
  stop_pair(p);
  return ns;
}

// The raw forwarded exchange on `fd` (a control-device descriptor whose
// process registered `channel`): ns per exchange.
inline double forwarded_exchange(int fd, const std::string& channel, size_t payload, int count) {
  std::vector<uint8_t> send_block(kMessageHeader + payload, 0x42), get_block(kMessageHeader + VEKAR_MAX_MSG_SIZE);
  auto* send_hdr = reinterpret_cast<vekar::vekar_message_cmd*>(send_block.data());
  memset(send_hdr, 0, sizeof(*send_hdr));
  strncpy(send_hdr->ch_name, channel.c_str(), sizeof(send_hdr->ch_name) - 1);
  send_hdr->timeout_ms = 1000;
  send_hdr->buffer_size = static_cast<uint32_t>(payload);
  auto* get_hdr = reinterpret_cast<vekar::vekar_message_cmd*>(get_block.data());
  return time_per(count, [&] {
    memset(get_hdr, 0, sizeof(*get_hdr));
    strncpy(get_hdr->ch_name, channel.c_str(), sizeof(get_hdr->ch_name) - 1);
    get_hdr->timeout_ms = 1000;
    get_hdr->buffer_size = static_cast<uint32_t>(payload);
    return ioctl(fd, VEKAR_IOCTL_SEND_MESSAGE, send_block.data()) == 0 &&
           ioctl(fd, VEKAR_IOCTL_GET_MESSAGE, get_block.data()) == static_cast<int>(payload);
  });
}

// The forwarded DMA-buffer sync on a buffer's descriptor: ns per command.
inline double forwarded_sync(int buf_fd, int count) {
  int i = 0;
  return time_per(count, [&] {
    const uint64_t flags = (i++ % 2 == 0) ? 3u : 7u;  // read|write start, then its end
    return ioctl(buf_fd, 0x40086200u, &flags) == 0;
  });
}

// A control-device descriptor with `channel` registered on it, or -1 (errno
// set). The host releases a gone process's registrations when it sees the
// process's connection close, a moment after the process has been reaped:
// a channel the previous run's process held may still be busy for that
// moment, and is tried again, for a second at most.
inline int registered_fd(const std::string& channel) {
  vekar::unique_fd fd(open("/dev/vekar", O_RDWR | O_CLOEXEC));
  if (!fd.ok()) return -1;
  vekar::vekar_name_cmd cmd{};
  strncpy(cmd.ch_name, channel.c_str(), sizeof(cmd.ch_name) - 1);
  for (int tries = 0; ioctl(fd.get(), VEKAR_IOCTL_REGISTER_CH, &cmd) != 0; ++tries) {
    if (errno != EBUSY || tries == 1000) return -1;
    usleep(1000);
  }
  return fd.release();
}

// `procs` processes at once, each running `work(i)` (ns per exchange, or -1)
// after all are ready: the mean ns per exchange and the exchanges per second
// of them all.
struct Parallel {
  double ns_per_exchange = -1;
  double per_second = -1;
};
// Keeps the better of two runs in `best` (the one with the shorter round
// trip, and the higher throughput).
inline void keep_best(Parallel& best, const Parallel& run) {
  if (best.ns_per_exchange < 0 || run.ns_per_exchange < best.ns_per_exchange) best.ns_per_exchange = run.ns_per_exchange;
  best.per_second = std::max(best.per_second, run.per_second);
}
inline Parallel in_parallel(int procs, int count, const std::function<double(int, int)>& work) {
  int go[2], results[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < procs; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(results[0]);
      // Each child gets ready (registers, starts its server) inside `work`
      // before the start: the barrier is passed to it as the go pipe.
      const double ns = work(i, go[0]);
      const ssize_t n = write(results[1], &ns, sizeof(ns));
      _exit(n == sizeof(ns) ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(results[1]);
  // Let them all go at once.
  const auto start = Clock::now();
  close(go[1]);
  Parallel out;
  double sum = 0;
  int got = 0;
  double ns;
  while (read(results[0], &ns, sizeof(ns)) == sizeof(ns)) {
    if (ns < 0) got = -procs;
    sum += ns;
    ++got;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  close(results[0]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  if (got != procs) return out;
  out.ns_per_exchange = sum / procs;
  out.per_second = procs * static_cast<double>(count) / wall;
  return out;
}

}  // namespace vekar_floors
