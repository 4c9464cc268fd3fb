// Record I/O on the host's sockets: whole records on its stream socket, one
// message each on its commands socket (SOCK_SEQPACKET). Never SIGPIPE,
// descriptors received close-on-exec.
#pragma once

#include <stddef.h>
#include <sys/uio.h>

#include <vector>

#include <vekar_base/unique_fd.h>

#include "host/host_socket.h"

namespace emu::host {

// Sends all of [data, data + size), with `fds` (may be empty) as SCM_RIGHTS
// on the first byte. Retries on EINTR. 0 or -errno.
int send_all(int sock, const void* data, size_t size, const std::vector<int>& fds = {});

// Receives exactly `size` bytes. 0, -ECONNRESET on end of stream, or -errno.
// `eintr` decides what a signal before the first byte does: true: return
// -EINTR; false: retry (a signal after it: always retry).
// With `fds`, descriptors that came with the bytes are appended to it (at
// most `max_fds`; more: -EPROTO, and those that came are appended anyway).
int recv_all(int sock, void* data, size_t size, bool eintr, std::vector<int>* fds = nullptr,
             size_t max_fds = 0);

// Sends one message of `size` bytes with `fds` (at most
// kMaxNamedDescriptors) as SCM_RIGHTS, in one call. Retries on EINTR. 0 or
// -errno.
int send_message(int sock, const void* data, size_t size, const int* fds = nullptr, size_t fd_count = 0);
// The same, of the `count` parts in `parts` (sent from where they lie, as one
// message).
int send_message(int sock, const struct iovec* parts, size_t count, const int* fds = nullptr, size_t fd_count = 0);

// Receives one message into [data, data + room): its length in *got, 0, or
// -ECONNRESET (end of stream), -EMSGSIZE (longer than `room`: the rest is
// lost), -EINTR (a signal, when `eintr`; else retried) or -errno. With
// `fds`, the descriptors that came with it are given to `fds` (at most
// `max_fds`; more: -EPROTO, and those that came are given anyway).
int recv_message(int sock, void* data, size_t room, size_t* got, bool eintr, std::vector<vekar::unique_fd>* fds = nullptr,
                 size_t max_fds = 0);

// Connects to the host (Process and Ctl: its stream socket; Commands: its
// commands socket), sends the Hello of `kind` and, for Process and Commands,
// reads the HelloReply. The descriptor (close-on-exec) or -errno.
int connect_to_host(ConnectionKind kind);

}  // namespace emu::host
