// Activation of the sample image set against its floor, in the same run: the
// mandated sleeps (the server poll of each of the four IAR commands, 10 ms at
// least) plus SHA-256 of every hashed image file and the copies the database
// keeps of them. The target is at most 1.2 times the floor.
//
// Before the benchmarks, the peak resident memory of a process that activates
// is compared with that of an idle one (both forked from this process at the
// same point); the target is at most 8 MiB more.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_setup.h"
#include "emu/control.h"
#include "image_builder.h"
#include "vekar.h"
#include "vekar_platform/log_capture.h"

namespace {

const std::string kImages = "/vendor/firmware_mnt/image/";
const std::string kPersist = "/mnt/vendor/persist/iar_db/";
const std::string kKivNvm = "/mnt/vendor/kivnvm/iar_db/";
// The images activation hashes and copies: the firmware file and the
// platform's non-UEFI app.
const char* const kHashedImages[] = {"tevo1t.b01", "macch1t.sig"};
constexpr int kIarCommands = 4;
constexpr useconds_t kServerPollUs = 10000;

void empty_dir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") unlink((dir + n).c_str());
  }
  closedir(d);
}

// A device before its first activation: empty database, state 0 on both sides.
bool fresh_device() {
  empty_dir(kPersist);
  empty_dir(kKivNvm);
  emu::set_sp_iar_state(0);
  return iar_db_set_iar_state(IAR_STATE_DISABLED) == 0;
}

// The file's bytes copied to dst durably: write, fsync, rename.
bool copy_file(const std::string& src, const std::string& dst) {
  vekar_test::Bytes b = vekar_test::read_file(src);
  const std::string tmp = dst + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), dst.c_str()) == 0;
}

void BM_Activation(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!fresh_device()) state.SkipWithError("cannot reset the device");
    state.ResumeTiming();
    int rc = iar_activate();
    if (rc != 0) state.SkipWithError(("activation failed: " + std::to_string(rc)).c_str());
  }
}
BENCHMARK(BM_Activation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ActivationFloor(benchmark::State& state) {
  const std::string scratch = kPersist + "floor/";
  mkdir(scratch.c_str(), 0771);
  for (auto _ : state) {
    for (int i = 0; i < kIarCommands; ++i) usleep(kServerPollUs);
    for (const char* name : kHashedImages) {
      vekar_test::Bytes b = vekar_test::read_file(kImages + name);
      uint8_t digest[32];
      SHA256(b.data(), b.size(), digest);
      benchmark::DoNotOptimize(digest);
      if (!copy_file(kImages + name, scratch + name)) state.SkipWithError("copy failed");
    }
  }
  empty_dir(scratch);
  rmdir(scratch.c_str());
}
BENCHMARK(BM_ActivationFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Peak resident memory (KiB) of a child forked here that activates or not.
long child_peak_rss_kib(bool activate) {
  if (activate && !fresh_device()) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(activate && iar_activate() != 0 ? 1 : 0);
  int status = 0;
  struct rusage ru = {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  vekar_platform::log_set_capture(false);
  setenv("ANDROID_LOG_TAGS", "*:s", 1);
  if (!vekar_bench::begin_benchmarks(&argc, argv)) return 1;
  emu::power_on();
  vekar_test::set_signing_key(emu::vendor_key());  // images the SP authenticates
  mkdir(kPersist.c_str(), 0771);
  mkdir(kKivNvm.c_str(), 0771);
  if (vekar_test::write_image_set(kImages, vekar_test::sample_image_set()) != 0) {
    fprintf(stderr, "cannot write the sample images\n");
    return 1;
  }
  const long idle = child_peak_rss_kib(false);
  const long active = child_peak_rss_kib(true);
  if (idle < 0 || active < 0) {
    fprintf(stderr, "peak RSS measurement failed\n");
    return 1;
  }
  printf("peak RSS: idle process %ld KiB, activating process %ld KiB, difference %ld KiB (target <= 8192 KiB)\n",
         idle, active, active - idle);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
