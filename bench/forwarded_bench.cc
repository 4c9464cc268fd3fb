// The echo round trip forwarded to an emulator host, as every process of a
// `vekar-emu run` sandbox issues it: vekar_client_send_message_sync against
// the two raw driver commands (send message, get message), side by side, and
// the raw exchange forwarded against the same exchange served in-process.
// The library should add at most 10 % to the forwarded raw exchange plus the
// descriptor check (fcntl) that the command transport makes before every
// command. Run with the default log filter.
//
// After the benchmarks, the floors measured in the same run and the figures
// they bound (forwarded_bench_floors.h): a forwarded exchange should cost at
// most 1.2 times the bare SOCK_SEQPACKET floor of the same sizes, and with 16
// processes on 16 channels at most 2 times the floor of 16 bare pairs. Pin
// the program (taskset) to compare machines: the figures depend on the cores
// it may use, which it prints.
//
// The host is a child process started as `vekar-emu run` starts it, in this
// program's sandbox. The in-process benchmarks run first, on this process's
// own emulator; the first forwarded one turns forwarding on for the rest of
// the run, as the preload library does in a process of the sandbox.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bench_setup.h"
#include "echo_round_trip.h"
#include "emu/control.h"
#include "emu/ctl.h"
#include "forwarded_bench_floors.h"
#include "host/client.h"
#include "host/host_process.h"
#include "preload_closes.h"
#include "transport/driver.h"
#include "vekar.h"
#include "vekar_platform/dma_buf.h"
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
  return ioctl(g_raw_fd, VEKAR_IOCTL_REGISTER_CH, &cmd);
}

// ---- The floors, and the figures beside them ----

void print_row(const char* what, double ours_ns, double floor_ns) {
  printf("%-44s %10.2f us %10.2f us %8.2fx\n", what, ours_ns / 1000, floor_ns / 1000, ours_ns / floor_ns);
}

// 16 (or 1) client processes at once on channels of their own, forwarded or
// as bare pairs.
vekar_floors::Parallel forwarded_in_parallel(int procs) {
  using namespace vekar_floors;
  return in_parallel(procs, kParallelExchanges, [](int i, int go) {
    const int fd = registered_fd(channel_of(i));
    if (fd < 0) {
      fprintf(stderr, "client %d: cannot register %s: %s\n", i, channel_of(i).c_str(), strerror(errno));
      return -1.0;
    }
    if (forwarded_exchange(fd, channel_of(i), 64, 100) < 0) {  // warm
      fprintf(stderr, "client %d: exchange on %s failed: %s\n", i, channel_of(i).c_str(), strerror(errno));
      return -1.0;
    }
    await_start(go);
    return forwarded_exchange(fd, channel_of(i), 64, kParallelExchanges);
  });
}
vekar_floors::Parallel bare_in_parallel(int procs) {
  using namespace vekar_floors;
  return in_parallel(procs, kParallelExchanges,
                     [](int, int go) { return bare(exchange_trips(64), -1, kParallelExchanges, go); });
}

int report_floors() {
  using namespace vekar_floors;
  emu::host::enable_forwarding();
  cpu_set_t cpus;
  const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  printf("\nFloors measured in this run (best of %d runs in turns, %d of the parallel ones; %ld cores online, %d "
         "usable here)\n",
         kRepeats, kParallelRepeats, sysconf(_SC_NPROCESSORS_ONLN), usable);
  printf("%-44s %13s %13s %9s\n", "", "forwarded", "floor", "ratio");
  const std::string single = channel_of(kParallel);
  vekar::unique_fd fd(registered_fd(single));
  if (!fd.ok()) {
    fprintf(stderr, "cannot register %s in the host\n", single.c_str());
    return 1;
  }
  for (size_t payload : {size_t{64}, size_t{268}}) {
    const Best b = best_in_turns([&] { return forwarded_exchange(fd.get(), single, payload, kExchanges); },
                                 [&] { return bare(exchange_trips(payload), -1, kExchanges); });
    const std::string what = "exchange (send + get), " + std::to_string(payload) + " B";
    print_row(what.c_str(), b.ours, b.floor);
  }
  BufferAllocator* allocator = CreateDmabufHeapBufferAllocator();
  vekar::unique_fd buf(DmabufHeapAlloc(allocator, vekar_platform::kHeapSpHlos, 4096, 0, 0));
  if (!buf.ok()) {
    fprintf(stderr, "cannot allocate a DMA buffer\n");
    return 1;
  }
  const Best sync = best_in_turns([&] { return forwarded_sync(buf.get(), kExchanges); },
                                  [&] { return bare(sync_trips(), buf.get(), kExchanges); });
  print_row("DMA-buffer sync (one descriptor passed)", sync.ours, sync.floor);
  buf.reset();
  FreeDmabufHeapBufferAllocator(allocator);

  // The parallel runs in turns too, the best of kParallelRepeats of each.
  Parallel one, many, bare_one, bare_many;
  for (int i = 0; i < kParallelRepeats; ++i) {
    const Parallel runs[4] = {forwarded_in_parallel(1), forwarded_in_parallel(kParallel), bare_in_parallel(1),
                              bare_in_parallel(kParallel)};
    Parallel* best[4] = {&one, &many, &bare_one, &bare_many};
    for (int r = 0; r < 4; ++r) {
      if (runs[r].per_second < 0) {
        fprintf(stderr, "a parallel run failed\n");
        return 1;
      }
      keep_best(*best[r], runs[r]);
    }
  }
  print_row("exchange, 64 B, 16 processes on 16 channels", many.ns_per_exchange, bare_many.ns_per_exchange);
  printf("%-44s %10.0f /s %10.0f /s\n", "exchanges per second, 1 process", one.per_second, bare_one.per_second);
  printf("%-44s %10.0f /s %10.0f /s\n", "exchanges per second, 16 processes", many.per_second, bare_many.per_second);
  printf("%-44s %11.2fx %11.2fx\n", "throughput growth from 1 to 16 processes", many.per_second / one.per_second,
         bare_many.per_second / bare_one.per_second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vekar_platform::log_set_capture(false);
  if (!vekar_bench::begin_benchmarks(&argc, argv)) return 1;
  // The channels of the floors' clients, served by echo apps in the host
  // (whose state starts as a copy of this process's).
  for (int i = 0; i <= vekar_floors::kParallel; ++i) emu::attach_echo_app(vekar_floors::channel_of(i));
  // The host first, while this process has no other thread.
  const pid_t host = emu::host::start_host();
  if (host < 0) {
    fprintf(stderr, "cannot start the emulator host: %s\n", strerror(-host));
    return 1;
  }
  // From here on a process of the sandbox: its node descriptors classified
  // once while their closes are watched, as the preload library does.
  emu_watch_closes();
  if (!emu_closes_are_watched()) fprintf(stderr, "note: this program's closes are not watched\n");
  emu::power_on();
  g_raw_fd = open("/dev/vekar", O_RDWR | O_CLOEXEC);
  if (g_raw_fd < 0 || register_echo_channel() != 0) {
    fprintf(stderr, "cannot reach the echo app\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int floors = report_floors();
  if (g_client != nullptr) vekar_unregister_client(g_client);
  if (g_ctl_fd >= 0) close(g_ctl_fd);
  close(g_raw_fd);
  emu::host::stop_host(host);
  return floors;
}
