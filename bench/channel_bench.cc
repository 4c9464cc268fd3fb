// Round trip of vekar_client_send_message_sync with the echo app against the
// same exchange issued as the two raw driver commands (send message, get
// message) on the control device. The library should add at most 10 % to the
// raw exchange. Run with the default log filter. A third run adds to the raw
// exchange the descriptor check (fcntl) that the command transport makes
// before every command, which is a system call even where the emulated ioctl
// is not: that is the floor the library is held to. A fourth runs the library
// and the floor in turns, batch by batch, so that both see the same machine
// (on a shared machine the fairest of the ratios). The end of the printout
// gives each size's library figure beside its floor and their ratio (the
// medians when the run has repetitions).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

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

// The library and the floor in turns: each iteration is one batch of
// library exchanges and one of raw exchanges with the descriptor check, each
// batch timed on its own (the clock is read once per batch, not per
// exchange). The counters are the nanoseconds per exchange of each.
constexpr int kBatch = 32;
void BM_LibraryAndFloorInTurns(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> req(size, 0x42), resp(VEKAR_MAX_MSG_SIZE);
  vekar_bench::raw_exchange raw(size);
  double library_ns = 0, floor_ns = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    // The command log emptied about as often as in the other runs.
    if ((++n & 15) == 0) {
      state.PauseTiming();
      clear_log(state);
      state.ResumeTiming();
    }
    const auto t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (vekar_client_send_message_sync(g_client, req.data(), size, resp.data(), VEKAR_MAX_MSG_SIZE, 1000) !=
          static_cast<int>(size)) {
        state.SkipWithError("exchange failed");
      }
    }
    const auto t1 = clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!raw.run(g_raw_fd, true)) state.SkipWithError("raw exchange failed");
    }
    const auto t2 = clock::now();
    library_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floor_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    benchmark::DoNotOptimize(resp.data());
  }
  const double exchanges = static_cast<double>(state.iterations()) * kBatch;
  if (exchanges > 0) {
    state.counters["library_ns"] = library_ns / exchanges;
    state.counters["floor_ns"] = floor_ns / exchanges;
    state.counters["ratio"] = floor_ns > 0 ? library_ns / floor_ns : 0;
  }
}

// Interleaved, so that all see the same machine state.
BENCHMARK(BM_RawDriverCommands)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawDriverCommandsWithFdCheck)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LibrarySendMessageSync)->Arg(64)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawDriverCommands)->Arg(268)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RawDriverCommandsWithFdCheck)->Arg(268)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LibrarySendMessageSync)->Arg(268)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_LibraryAndFloorInTurns)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryAndFloorInTurns)->Arg(268)->Unit(benchmark::kMicrosecond);

// The console's report, and each figure the summary needs: the median of the
// repetitions when there are several, else the one run.
class summary_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      const std::string name = r.run_name.function_name + "/" + r.run_name.args;
      ns_[name] = r.GetAdjustedRealTime();
      if (auto lib = r.counters.find("library_ns"); lib != r.counters.end()) {
        ns_[name + ":library"] = lib->second;
        ns_[name + ":floor"] = r.counters.find("floor_ns")->second;
      }
    }
  }

  // Each size's library figure beside its floor, and the ratio.
  void print_summary() const {
    printf("\n%-40s %12s %12s %8s\n", "exchange (ns)", "library", "floor", "ratio");
    for (const char* size : {"64", "268"}) {
      line(std::string("separate runs, ") + size + " bytes", "BM_LibrarySendMessageSync/" + std::string(size),
           "BM_RawDriverCommandsWithFdCheck/" + std::string(size));
      const std::string turns = "BM_LibraryAndFloorInTurns/" + std::string(size);
      line(std::string("in turns, ") + size + " bytes", turns + ":library", turns + ":floor");
    }
    printf("target: ratio <= 1.10 (floor: the two raw commands with the descriptor check before each)\n");
  }

 private:
  void line(const std::string& label, const std::string& library, const std::string& floor) const {
    auto l = ns_.find(library), f = ns_.find(floor);
    if (l == ns_.end() || f == ns_.end() || f->second <= 0) return;
    printf("%-40s %12.0f %12.0f %8.3f\n", label.c_str(), l->second, f->second, l->second / f->second);
  }

  std::map<std::string, double> ns_;
};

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
  summary_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  vekar_unregister_client(g_client);
  close(g_raw_fd);
  return 0;
}
