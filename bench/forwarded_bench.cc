// The echo round trip forwarded to an emulator host, as every process of a
// `vekar-emu run` sandbox issues it: vekar_client_send_message_sync against
// the two raw driver commands (send message, get message), side by side, and
// the raw exchange forwarded against the same exchange served in-process.
// The library should add at most 10 % to the forwarded raw exchange plus the
// descriptor check (fcntl) that the command transport makes before every
// command. Run with the default log filter.
//
// The host is a child process started as `vekar-emu run` starts it, in this
// program's sandbox. The in-process benchmarks run first, on this process's
// own emulator; the first forwarded one turns forwarding on for the rest of
// the run, as the preload library does in a process of the sandbox.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bench_setup.h"
#include "echo_round_trip.h"
#include "emu/control.h"
#include "emu/ctl.h"
#include "host/client.h"
#include "host/host_process.h"
#include "transport/driver.h"
#include "vekar.h"
#include "vekar_platform/log_capture.h"

namespace {

int g_raw_fd = -1;
vekar_client* g_client = nullptr;  // registered in the host
int g_ctl_fd = -1;                 // a ctl connection to the host

// Each emulator logs every command: the host's log is cleared through a ctl
// connection.
void clear_log(benchmark::State& state) {
  if (!emu::host::forwarding_enabled()) {
    emu::clear_command_log();
  } else if (emu::ctl::call(g_ctl_fd, {"log", "clear"}).status != emu::ctl::kOk) {
    state.SkipWithError("log clear failed");
  }
}

// From now on this process forwards its commands to the host.
bool forward_to_host(benchmark::State& state) {
  if (g_client != nullptr) return true;
  emu::host::enable_forwarding();
  vekar_client_info info{emu::kEchoChannel, nullptr};
  g_client = vekar_register_client(&info);
  g_ctl_fd = emu::ctl::connect_host();
  if (g_client == nullptr || g_ctl_fd < 0) {
    state.SkipWithError("cannot reach the echo app through the host");
    return false;
  }
  return true;
}

void BM_InProcessRawDriverCommands(benchmark::State& state) {
  if (emu::host::forwarding_enabled()) {
    state.SkipWithError("runs before the forwarded benchmarks only");
    return;
  }
  vekar_bench::raw_round_trip(state, g_raw_fd, false, clear_log);
}

void BM_ForwardedRawDriverCommands(benchmark::State& state) {
  if (forward_to_host(state)) vekar_bench::raw_round_trip(state, g_raw_fd, false, clear_log);
}

void BM_ForwardedRawDriverCommandsWithFdCheck(benchmark::State& state) {
  if (forward_to_host(state)) vekar_bench::raw_round_trip(state, g_raw_fd, true, clear_log);
}

void BM_ForwardedLibrarySendMessageSync(benchmark::State& state) {
  if (forward_to_host(state)) vekar_bench::library_round_trip(state, g_client, clear_log);
}

BENCHMARK(BM_InProcessRawDriverCommands)->Arg(64)->Arg(268)->Unit(benchmark::kNanosecond);
// Interleaved, so that all see the same machine state.
BENCHMARK(BM_ForwardedRawDriverCommands)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ForwardedRawDriverCommandsWithFdCheck)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ForwardedLibrarySendMessageSync)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ForwardedRawDriverCommands)->Arg(268)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ForwardedRawDriverCommandsWithFdCheck)->Arg(268)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ForwardedLibrarySendMessageSync)->Arg(268)->Unit(benchmark::kNanosecond);

// The raw commands need a registration of the channel by this process.
int register_echo_channel() {
  vekar::vekar_name_cmd cmd{};
  strcpy(cmd.ch_name, emu::kEchoChannel);
  return ioctl(g_raw_fd, vekar::VEKAR_IOCTL_REGISTER_CH, &cmd);
}

}  // namespace

int main(int argc, char** argv) {
  vekar_platform::log_set_capture(false);
  if (!vekar_bench::begin_benchmarks(&argc, argv)) return 1;
  // The host first, while this process has no other thread.
  const pid_t host = emu::host::start_host();
  if (host < 0) {
    fprintf(stderr, "cannot start the emulator host: %s\n", strerror(-host));
    return 1;
  }
  emu::power_on();
  g_raw_fd = open("/dev/vekar", O_RDWR | O_CLOEXEC);
  if (g_raw_fd < 0 || register_echo_channel() != 0) {
    fprintf(stderr, "cannot reach the echo app\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_client != nullptr) vekar_unregister_client(g_client);
  if (g_ctl_fd >= 0) close(g_ctl_fd);
  close(g_raw_fd);
  emu::host::stop_host(host);
  return 0;
}
