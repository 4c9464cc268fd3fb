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
#include <unistd.h>

#include "bench_setup.h"
#include "echo_round_trip.h"
#include "emu/control.h"
#include "vekar.h"
#include "vekar_platform/log_capture.h"

namespace {

vekar_client* g_client = nullptr;
int g_raw_fd = -1;

void clear_log(benchmark::State&) { emu::clear_command_log(); }

void BM_LibrarySendMessageSync(benchmark::State& state) { vekar_bench::library_round_trip(state, g_client, clear_log); }
void BM_RawDriverCommands(benchmark::State& state) { vekar_bench::raw_round_trip(state, g_raw_fd, false, clear_log); }
void BM_RawDriverCommandsWithFdCheck(benchmark::State& state) {
  vekar_bench::raw_round_trip(state, g_raw_fd, true, clear_log);
}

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
  if (!vekar_bench::begin_benchmarks(&argc, argv)) return 1;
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
