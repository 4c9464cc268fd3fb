// Activation of the sample image set against its floor, in the same run: the
// mandated sleeps (the server poll of each of the four IAR commands, 10 ms at
// least) plus SHA-256 of every hashed image file and the copies the database
// keeps of them, each written once and flushed. Both are measured with the
// database partitions on tmpfs and then on ext4: a file system on a loop
// device over an unlinked file beside this program, mounted in the sandbox's
// private mount namespace (skipped, with the reason, where that cannot be
// done). Each file system gets the two as separate benchmarks and once
// interleaved (activation, then a floor iteration, in turn: both under the
// same disk load). The target on ext4 is at most 1.15 times the floor; each
// ratio is printed beside its floor at the end.
//
// Before the benchmarks, the peak resident memory of a process that activates
// is compared with that of an idle one (both forked from this process at the
// same point); the target is at most 8 MiB more.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <linux/loop.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <vekar_base/unique_fd.h>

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

// Milliseconds per iteration of the last run of each benchmark, by name.
std::map<std::string, double> g_ms;

using bench_clock = std::chrono::steady_clock;

double ms_since(bench_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(bench_clock::now() - t0).count();
}

std::string mount_ext4_partitions();

// Before the first benchmark on ext4, the partitions move onto it (once); ""
// when they are there, else why they cannot be.
const std::string& on_file_system(const std::string& name) {
  static const std::string kNone;
  static std::string ext4_failure = "not tried";
  if (name.find("/ext4") == std::string::npos) return kNone;
  if (ext4_failure == "not tried") {
    ext4_failure = mount_ext4_partitions();
    if (ext4_failure.empty()) {
      mkdir(kPersist.c_str(), 0771);
      mkdir(kKivNvm.c_str(), 0771);
    } else {
      printf("ext4: skipped (%s)\n", ext4_failure.c_str());
    }
  }
  return ext4_failure;
}

// One floor iteration: the sleeps, then each hashed image read, hashed and
// copied durably.
bool floor_step(const std::string& scratch) {
  for (int i = 0; i < kIarCommands; ++i) usleep(kServerPollUs);
  bool ok = true;
  for (const char* name : kHashedImages) {
    vekar_test::Bytes b = vekar_test::read_file(kImages + name);
    uint8_t digest[32];
    SHA256(b.data(), b.size(), digest);
    benchmark::DoNotOptimize(digest);
    ok = copy_file(kImages + name, scratch + name) && ok;
  }
  return ok;
}

void BM_Activation(benchmark::State& state, const std::string& name) {
  if (const std::string& why = on_file_system(name); !why.empty()) {
    state.SkipWithError(("ext4 skipped: " + why).c_str());
    for (auto _ : state) {
    }
    return;
  }
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!fresh_device()) state.SkipWithError("cannot reset the device");
    state.ResumeTiming();
    const auto t0 = bench_clock::now();
    int rc = iar_activate();
    total += ms_since(t0);
    if (rc != 0) state.SkipWithError(("activation failed: " + std::to_string(rc)).c_str());
  }
  if (state.iterations() > 0) g_ms[name] = total / static_cast<double>(state.iterations());
}

void BM_ActivationFloor(benchmark::State& state, const std::string& name) {
  if (const std::string& why = on_file_system(name); !why.empty()) {
    state.SkipWithError(("ext4 skipped: " + why).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const std::string scratch = kPersist + "floor/";
  mkdir(scratch.c_str(), 0771);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = bench_clock::now();
    if (!floor_step(scratch)) state.SkipWithError("copy failed");
    total += ms_since(t0);
  }
  empty_dir(scratch);
  rmdir(scratch.c_str());
  if (state.iterations() > 0) g_ms[name] = total / static_cast<double>(state.iterations());
}

// Activation and its floor in turn, iteration by iteration, so that both see
// the same load on the disk (the separate runs above may not, on a busy
// machine): the fairest of the ratios.
void BM_Interleaved(benchmark::State& state, const std::string& name) {
  if (const std::string& why = on_file_system(name); !why.empty()) {
    state.SkipWithError(("ext4 skipped: " + why).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const std::string scratch = kPersist + "floor/";
  double act = 0;
  double floor = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!fresh_device()) state.SkipWithError("cannot reset the device");
    mkdir(scratch.c_str(), 0771);
    state.ResumeTiming();
    auto t0 = bench_clock::now();
    if (int rc = iar_activate(); rc != 0) state.SkipWithError(("activation failed: " + std::to_string(rc)).c_str());
    act += ms_since(t0);
    t0 = bench_clock::now();
    if (!floor_step(scratch)) state.SkipWithError("copy failed");
    floor += ms_since(t0);
  }
  empty_dir(scratch);
  rmdir(scratch.c_str());
  if (state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    g_ms["BM_Activation/" + name] = act / n;
    g_ms["BM_ActivationFloor/" + name] = floor / n;
  }
}

// The benchmarks of one file system, registered in the order they run.
void register_pair(const std::string& fs) {
  const std::string act = "BM_Activation/" + fs;
  const std::string floor = "BM_ActivationFloor/" + fs;
  benchmark::RegisterBenchmark(act.c_str(), BM_Activation, act)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  benchmark::RegisterBenchmark(floor.c_str(), BM_ActivationFloor, floor)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(2.0);
  const std::string both = "BM_Interleaved/" + fs;
  benchmark::RegisterBenchmark(both.c_str(), BM_Interleaved, "interleaved/" + fs)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(4.0);
}

std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

// Runs a program and waits for it: true when it exited with 0.
bool run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The two database partitions on one ext4 file system: a loop device (its
// node made in the sandbox's own /dev) over an unlinked file in this
// program's directory, formatted, mounted in this namespace and bound over
// the partitions. The loop device goes when the namespace's mount does
// (autoclear), the file when the device does. "" on success, else why not.
std::string mount_ext4_partitions() {
  char exe[PATH_MAX] = {};
  if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0) return errno_text("readlink /proc/self/exe");
  const std::string dir = dirname(exe);
  vekar::unique_fd back(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!back.ok()) return errno_text("unnamed file in " + dir);
  if (ftruncate(back.get(), 128 << 20) != 0) return errno_text("ftruncate");
  if (mknod("/dev/loop-control", S_IFCHR | 0600, makedev(10, 237)) != 0 && errno != EEXIST)
    return errno_text("mknod /dev/loop-control");
  vekar::unique_fd ctl(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!ctl.ok()) return errno_text("open /dev/loop-control");
  const int nr = ioctl(ctl.get(), LOOP_CTL_GET_FREE);
  if (nr < 0) return errno_text("LOOP_CTL_GET_FREE");
  const std::string dev = "/dev/loop" + std::to_string(nr);
  if (mknod(dev.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(nr))) != 0 && errno != EEXIST)
    return errno_text("mknod " + dev);
  vekar::unique_fd loop(open(dev.c_str(), O_RDWR | O_CLOEXEC));
  if (!loop.ok()) return errno_text("open " + dev);
  if (ioctl(loop.get(), LOOP_SET_FD, back.get()) != 0) return errno_text("LOOP_SET_FD");
  struct loop_info64 info = {};
  info.lo_flags = LO_FLAGS_AUTOCLEAR;
  if (ioctl(loop.get(), LOOP_SET_STATUS64, &info) != 0) {
    ioctl(loop.get(), LOOP_CLR_FD, 0);
    return errno_text("LOOP_SET_STATUS64");
  }
  if (!run_program({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", dev})) {
    ioctl(loop.get(), LOOP_CLR_FD, 0);
    return "mkfs.ext4 " + dev + " failed";
  }
  const std::string root = "/bench-ext4";
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return errno_text("mkdir " + root);
  if (mount(dev.c_str(), root.c_str(), "ext4", 0, nullptr) != 0) {
    ioctl(loop.get(), LOOP_CLR_FD, 0);
    return errno_text("mount ext4");
  }
  for (const char* part : {"persist", "kivnvm"}) {
    const std::string from = root + "/" + part;
    const std::string to = std::string("/mnt/vendor/") + part;
    if (mkdir(from.c_str(), 0771) != 0) return errno_text("mkdir " + from);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return errno_text("bind " + to);
  }
  return "";
}

void print_ratio(const std::string& fs, double target) {
  const auto a = g_ms.find("BM_Activation/" + fs);
  const auto f = g_ms.find("BM_ActivationFloor/" + fs);
  if (a == g_ms.end() || f == g_ms.end() || f->second <= 0) return;
  printf("%-17s activation %8.2f ms   floor %8.2f ms   ratio %.3f", fs.c_str(), a->second, f->second,
         a->second / f->second);
  if (target > 0) printf("   (target <= %.2f)", target);
  printf("\n");
}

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
  register_pair("tmpfs");
  register_pair("ext4");
  benchmark::RunSpecifiedBenchmarks();
  fflush(stdout);
  print_ratio("tmpfs", 0);
  print_ratio("ext4", 1.15);
  print_ratio("interleaved/tmpfs", 0);
  print_ratio("interleaved/ext4", 1.15);
  benchmark::Shutdown();
  return 0;
}
