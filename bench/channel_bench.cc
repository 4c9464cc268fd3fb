// Round trip of vekar_client_send_message_sync with the echo app against the
// same exchange issued as the two raw driver commands (send message, get
// message) on the control device. The library should add at most 10 % to the
// raw exchange. Run with the default log filter. A third run adds to the raw
// exchange the descriptor check (fcntl) that the command transport makes
// before every command, which is a system call even where the emulated ioctl
// is not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "emu/control.h"
#include "emu/sandbox.h"
#include "transport/driver.h"
#include "vekar.h"
#include "vekar_platform/log_capture.h"

namespace {

vekar_client* g_client = nullptr;
int g_raw_fd = -1;

// The emulator logs every command; keep that log from growing without bound.
void trim_command_log(benchmark::State& state, uint64_t& n) {
  if ((++n & 1023) == 0) {
    state.PauseTiming();
    emu::clear_command_log();
    state.ResumeTiming();
  }
}

void BM_LibrarySendMessageSync(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> req(size, 0x42), resp(VEKAR_MAX_MSG_SIZE);
  uint64_t n = 0;
  for (auto _ : state) {
    trim_command_log(state, n);
    int rc = vekar_client_send_message_sync(g_client, req.data(), size, resp.data(), VEKAR_MAX_MSG_SIZE, 1000);
    if (rc != static_cast<int>(size)) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(resp.data());
  }
}

// `check_fd`: also the descriptor check that the command transport makes
// before every command (one fcntl), for reference.
void raw_exchange(benchmark::State& state, bool check_fd) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> send_block(sizeof(vekar::vekar_message_cmd) + size, 0x42);
  std::vector<uint8_t> get_block(sizeof(vekar::vekar_message_cmd) + VEKAR_MAX_MSG_SIZE);
  auto* send_hdr = reinterpret_cast<vekar::vekar_message_cmd*>(send_block.data());
  auto* get_hdr = reinterpret_cast<vekar::vekar_message_cmd*>(get_block.data());
  memset(send_hdr, 0, sizeof(*send_hdr));
  strcpy(send_hdr->ch_name, "sp_echo");
  send_hdr->timeout_ms = 1000;
  send_hdr->buffer_size = size;
  uint64_t n = 0;
  for (auto _ : state) {
    trim_command_log(state, n);
    memset(get_hdr, 0, sizeof(*get_hdr));
    strcpy(get_hdr->ch_name, "sp_echo");
    get_hdr->timeout_ms = 1000;
    get_hdr->buffer_size = VEKAR_MAX_MSG_SIZE;
    if (check_fd && (fcntl(g_raw_fd, F_GETFL) == -1 || fcntl(g_raw_fd, F_GETFL) == -1)) {
      state.SkipWithError("fcntl failed");
    }
    if (ioctl(g_raw_fd, vekar::VEKAR_IOCTL_SEND_MESSAGE, send_block.data()) < 0 ||
        ioctl(g_raw_fd, vekar::VEKAR_IOCTL_GET_MESSAGE, get_block.data()) != static_cast<int>(size)) {
      state.SkipWithError("raw exchange failed");
    }
    benchmark::DoNotOptimize(get_block.data());
  }
}

void BM_RawDriverCommands(benchmark::State& state) { raw_exchange(state, false); }
void BM_RawDriverCommandsWithFdCheck(benchmark::State& state) { raw_exchange(state, true); }

// Interleaved, so that all see the same machine state.
BENCHMARK(BM_RawDriverCommands)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawDriverCommandsWithFdCheck)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LibrarySendMessageSync)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawDriverCommands)->Arg(268)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawDriverCommandsWithFdCheck)->Arg(268)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LibrarySendMessageSync)->Arg(268)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  vekar_platform::log_set_capture(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (int rc = emu::sandbox::enter(emu::sandbox::Options{}); rc != 0) {
    fprintf(stderr, "cannot enter the sandbox (%d)\n", rc);
    return 1;
  }
  emu::power_on();
  vekar_client_info info{emu::kEchoChannel, nullptr};
  g_client = vekar_register_client(&info);
  g_raw_fd = open("/dev/vekar", O_RDWR);
  if (g_client == nullptr || g_raw_fd < 0) {
    fprintf(stderr, "cannot reach the echo app\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vekar_unregister_client(g_client);
  close(g_raw_fd);
  return 0;
}
