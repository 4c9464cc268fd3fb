// The echo round trip the channel benchmarks measure: a request to the echo
// app and its reply, through the library (vekar_client_send_message_sync) or
// as the two raw driver commands (send message, get message).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>

#include <vector>

#include "transport/driver.h"
#include "vekar.h"

namespace vekar_bench {

// Empties the emulator's command log, which records every command.
using ClearLog = void (*)(benchmark::State& state);

// Calls `clear` every 1024 iterations, outside the timing.
inline void trim_command_log(benchmark::State& state, uint64_t& n, ClearLog clear) {
  if ((++n & 1023) != 0) return;
  state.PauseTiming();
  clear(state);
  state.ResumeTiming();
}

// state.range(0) bytes to the echo app and back through the library.
inline void library_round_trip(benchmark::State& state, vekar_client* client, ClearLog clear) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> req(size, 0x42), resp(VEKAR_MAX_MSG_SIZE);
  uint64_t n = 0;
  for (auto _ : state) {
    trim_command_log(state, n, clear);
    int rc = vekar_client_send_message_sync(client, req.data(), size, resp.data(), VEKAR_MAX_MSG_SIZE, 1000);
    if (rc != static_cast<int>(size)) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(resp.data());
  }
}

// The two raw commands of one exchange of `size` bytes on the channel this
// process registered, with their blocks made once.
class raw_exchange {
 public:
  explicit raw_exchange(uint32_t size)
      : size_(size),
        send_block_(sizeof(vekar::vekar_message_cmd) + size, 0x42),
        get_block_(sizeof(vekar::vekar_message_cmd) + VEKAR_MAX_MSG_SIZE) {
    auto* send_hdr = reinterpret_cast<vekar::vekar_message_cmd*>(send_block_.data());
    memset(send_hdr, 0, sizeof(*send_hdr));
    strcpy(send_hdr->ch_name, "sp_echo");
    send_hdr->timeout_ms = 1000;
    send_hdr->buffer_size = size;
  }

  // One exchange on `fd`; `check_fd`: also the descriptor check that the
  // command transport makes before every command (one fcntl each). False
  // when a command failed.
  bool run(int fd, bool check_fd) {
    auto* get_hdr = reinterpret_cast<vekar::vekar_message_cmd*>(get_block_.data());
    memset(get_hdr, 0, sizeof(*get_hdr));
    strcpy(get_hdr->ch_name, "sp_echo");
    get_hdr->timeout_ms = 1000;
    get_hdr->buffer_size = VEKAR_MAX_MSG_SIZE;
    if (check_fd && (fcntl(fd, F_GETFL) == -1 || fcntl(fd, F_GETFL) == -1)) return false;
    const bool ok = ioctl(fd, VEKAR_IOCTL_SEND_MESSAGE, send_block_.data()) >= 0 &&
                    ioctl(fd, VEKAR_IOCTL_GET_MESSAGE, get_block_.data()) == static_cast<int>(size_);
    benchmark::DoNotOptimize(get_block_.data());
    return ok;
  }

 private:
  uint32_t size_;
  std::vector<uint8_t> send_block_;
  std::vector<uint8_t> get_block_;
};

// The same as the two raw commands on `fd` (the channel registered by this
// process). `check_fd`: also the descriptor check that the command transport
// makes before every command (one fcntl each), for reference.
inline void raw_round_trip(benchmark::State& state, int fd, bool check_fd, ClearLog clear) {
  raw_exchange raw(static_cast<uint32_t>(state.range(0)));
  uint64_t n = 0;
  for (auto _ : state) {
    trim_command_log(state, n, clear);
    if (!raw.run(fd, check_fd)) state.SkipWithError("raw exchange failed");
  }
}

}  // namespace vekar_bench
