#include "host/socket_io.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "host/forwarding.h"

namespace emu::host {

// A short send only advances the window: of 100 bytes with 60 taken, the next turn sends the last
// 40. After an error the peer may already hold part of the record, so the stream is no longer at a
// record boundary.
int send_all(int sock, const void* data, size_t size, const std::vector<int>& fds) {
  const auto* p = static_cast<const uint8_t*>(data);
  bool with_fds = !fds.empty();
  while (size > 0) {
    struct iovec iov = {const_cast<uint8_t*>(p), size};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxNamedDescriptors)];
    if (with_fds) {
      const size_t bytes = sizeof(int) * fds.size();
      if (fds.size() > kMaxNamedDescriptors) return -EINVAL;
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(bytes);
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(bytes);
      memcpy(CMSG_DATA(c), fds.data(), bytes);
    }
    ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The descriptors travelled with the bytes just taken; attaching them again to the remainder
    // would give the peer duplicates.
    with_fds = false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Descriptors are appended as plain ints as they arrive, so the caller must close them even when a
// later read fails.
int recv_all(int sock, void* data, size_t size, bool eintr, std::vector<int>* fds, size_t max_fds) {
  auto* p = static_cast<uint8_t*>(data);
  bool truncated = false;
  while (size > 0) {
    struct iovec iov = {p, size};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxNamedDescriptors)];
    if (fds != nullptr) {
      msg.msg_control = control;
      // `max_fds` must not exceed kMaxNamedDescriptors, the capacity of `control`. Descriptors
      // that do not fit are dropped by the kernel, which then sets MSG_CTRUNC.
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * max_fds);
    }
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      // Once part of the record came, the rest is taken whatever happens.
      if (errno == EINTR && (!eintr || p != data)) continue;
      return -errno;
    }
    // A close between two records and one in the middle of a record give the same result.
    if (n == 0) return -ECONNRESET;
    if (fds != nullptr) {
      if ((msg.msg_flags & MSG_CTRUNC) != 0) truncated = true;
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len includes the header: with 4-byte ints, three descriptors leave 12 bytes after
        // it, so 12 / 4 = 3.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          fds->push_back(fd);
        }
      }
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  // Reported only once all bytes are in, so the stream stays at a record boundary.
  return truncated ? -EPROTO : 0;
}

int send_message(int sock, const void* data, size_t size, const int* fds, size_t fd_count) {
  const struct iovec iov = {const_cast<void*>(data), size};
  return send_message(sock, &iov, 1, fds, fd_count);
}

int send_message(int sock, const struct iovec* parts, size_t count, const int* fds, size_t fd_count) {
  if (fd_count > kMaxNamedDescriptors) return -EINVAL;
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) size += parts[i].iov_len;
  struct msghdr msg = {};
  msg.msg_iov = const_cast<struct iovec*>(parts);
  msg.msg_iovlen = count;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxNamedDescriptors)];
  if (fd_count != 0) {
    const size_t bytes = sizeof(int) * fd_count;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(bytes);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(bytes);
    memcpy(CMSG_DATA(c), fds, bytes);
  }
  for (;;) {
    ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == size ? 0 : -EMSGSIZE;
    if (errno != EINTR) return -errno;
  }
}

int recv_message(int sock, void* data, size_t room, size_t* got, bool eintr, std::vector<vekar::unique_fd>* fds,
                 size_t max_fds) {
  struct iovec iov = {data, room};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxNamedDescriptors)];
  if (fds != nullptr) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * std::min<size_t>(max_fds, kMaxNamedDescriptors));
  }
  ssize_t n;
  for (;;) {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    // A message is taken whole or not at all, so an interrupted call has consumed nothing and no
    // progress check is needed, unlike in recv_all.
    if (errno != EINTR || eintr) return -errno;
  }
  bool truncated = false;
  if (fds != nullptr) {
    truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds->emplace_back(fd);
      }
    }
  }
  // Checked after the descriptors have been handed over, so that they have an owner on these error
  // paths too. With `room` 0 a result of 0 says nothing about the end of the stream.
  if (n == 0 && room != 0) return -ECONNRESET;
  if ((msg.msg_flags & MSG_TRUNC) != 0) return -EMSGSIZE;
  *got = static_cast<size_t>(n);
  return truncated ? -EPROTO : 0;
}

int connect_to_host(ConnectionKind kind) {
  const bool commands = kind == ConnectionKind::Commands;
  vekar::unique_fd fd(socket(AF_UNIX, (commands ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return -errno;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, commands ? kCommandsSocketPath : kSocketPath, sizeof(addr.sun_path) - 1);
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -errno;
  const Hello hello = {kHelloMagic, kProtocolVersion, kind, static_cast<uint32_t>(gettid())};
  rc = send_all(fd.get(), &hello, sizeof(hello));
  if (kind != ConnectionKind::Ctl) {
    // A refusal may come before the Hello is taken (the host then closed:
    // the send failed).
    HelloReply reply;
    int got = recv_all(fd.get(), &reply, sizeof(reply), false);
    rc = got == 0 ? reply.status : rc != 0 ? rc : got;
  }
  if (rc != 0) return rc;
  return fd.release();
}

}  // namespace emu::host
