// A 1 MiB app load through vekar_load_app, with IAR not activated and with
// IAR activated (the hash check against the database), against its floor
// measured in the same run: the two copies of the image (file into memory,
// memory into the DMA buffer), one SHA-256 of the image (for the IAR case),
// and the load exchange with the emulated SP kernel on a client and buffer
// set up beforehand. Target: a load costs at most 1.5 times its floor.
// Between loads the SP restarts and the properties are reset (not timed).
#include <benchmark/benchmark.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "bench_setup.h"
#include "emu/control.h"
#include "iar/hash_helpers.h"
#include "image_builder.h"
#include "vekar.h"
#include "vekar_platform/log_capture.h"

namespace {

constexpr const char* kPath = "/vendor/firmware_mnt/image/benchapp.sig";
constexpr const char* kProp = "vendor.vekar.load.benchapp";
constexpr size_t kImageSize = 0x100000;
std::vector<uint8_t> g_image;
uint32_t g_app_buf_size = 0;  // what the load sizes the DMA buffer to (image and swap area)

void write_state_file(const char* path, const std::string& text) {
  FILE* f = fopen(path, "w");
  if (f == nullptr) return;
  fputs(text.c_str(), f);
  fclose(f);
}

// IAR state on both sides, and the image's records when activated.
void set_iar(bool on) {
  mkdir("/mnt/vendor/persist/iar_db", 0770);
  mkdir("/mnt/vendor/kivnvm/iar_db", 0770);
  iar_db_set_iar_state(on ? 3 : 0);
  write_state_file("/.vekar-emu/sp/iar_state", on ? "3\n" : "0\n");
}

// Starts each load on a fresh SP with the property reset.
void fresh_sp() {
  emu::restart_sp();
  emu::wait_booted(std::chrono::seconds(5));
  property_set(kProp, "0");
  emu::clear_command_log();
}

// One load request for the image in the buffer and its 20-byte reply.
bool load_exchange(vekar_client* client, uint8_t* dma, uint32_t buf_size, int32_t fd) {
  vekar_load_app_cmd req{};
  req.cmd_id = VEKAR_CMD_LOAD_APP;
  req.image_size = kImageSize;
  req.app_buf = reinterpret_cast<uintptr_t>(dma);
  strcpy(req.ch_name, "floorapp");
  req.app_buf_size = buf_size;
  vekar_dma_info_table table = {{{fd, 8}, {-1, 0}, {-1, 0}, {-1, 0}}};
  vekar_load_app_resp resp{};
  int rc = vekar_client_send_modified_command(client, &req, sizeof(req), &resp, sizeof(resp), &table, 9000);
  return rc == static_cast<int>(sizeof(resp));
}

void BM_LoadApp(benchmark::State& state) {
  const bool iar = state.range(0) != 0;
  set_iar(iar);
  for (auto _ : state) {
    state.PauseTiming();
    fresh_sp();
    state.ResumeTiming();
    int rc = vekar_load_app("benchapp", kPath);
    if (rc != 0) {
      state.SkipWithError("load failed");
      break;
    }
  }
  state.SetLabel(iar ? "IAR activated" : "IAR not activated");
}
BENCHMARK(BM_LoadApp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The floor: what any load must do, with the buffer and client made once.
void BM_LoadFloor(benchmark::State& state) {
  const bool hash = state.range(0) != 0;
  set_iar(false);
  fresh_sp();
  const uint32_t buf_size = 0x120000;
  int32_t fd = -1;
  auto* dma = static_cast<uint8_t*>(vekar_ion_alloc_ex(buf_size, &fd, 0));
  vekar_client_info info{"sp_kernel", nullptr};
  vekar_client* client = vekar_register_client(&info);
  if (dma == nullptr || client == nullptr || vekar_lock_ion_buffer("sp_kernel", fd) < 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<uint8_t> file_buf(kImageSize);
  uint8_t digest[32];
  for (auto _ : state) {
    int f = open(kPath, O_RDONLY | O_CLOEXEC);
    ssize_t n = read(f, file_buf.data(), file_buf.size());
    close(f);
    memcpy(dma, file_buf.data(), static_cast<size_t>(n));
    if (hash) vekar::calc_buff_hash(file_buf.data(), file_buf.size(), digest);
    if (!load_exchange(client, dma, buf_size, fd)) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(digest);
  }
  vekar_unregister_client(client);
  vekar_unlock_ion_buffer("sp_kernel", fd);
  vekar_ion_free_ex(dma, static_cast<int32_t>(buf_size), fd, 0);
  state.SetLabel(hash ? "with one SHA-256" : "without hash");
}
BENCHMARK(BM_LoadFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// For reference: the floor with the two buffers made and released on every
// load, as a load must, the DMA buffer as large as the load makes it and its
// swap area zeroed (its pages are new memory each time).
void BM_LoadFloorFreshBuffers(benchmark::State& state) {
  set_iar(false);
  fresh_sp();
  const uint32_t buf_size = g_app_buf_size;
  vekar_client_info info{"sp_kernel", nullptr};
  vekar_client* client = vekar_register_client(&info);
  if (client == nullptr) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    int32_t fd = -1;
    auto* dma = static_cast<uint8_t*>(vekar_ion_alloc_ex(buf_size, &fd, 0));
    vekar_lock_ion_buffer("sp_kernel", fd);
    auto* file_buf = static_cast<uint8_t*>(calloc(1, kImageSize));
    int f = open(kPath, O_RDONLY | O_CLOEXEC);
    ssize_t n = read(f, file_buf, kImageSize);
    close(f);
    memcpy(dma, file_buf, static_cast<size_t>(n));
    memset(dma + kImageSize, 0, buf_size - kImageSize);
    if (!load_exchange(client, dma, buf_size, fd)) state.SkipWithError("exchange failed");
    free(file_buf);
    vekar_unlock_ion_buffer("sp_kernel", fd);
    vekar_ion_free_ex(dma, static_cast<int32_t>(buf_size), fd, 0);
  }
  vekar_unregister_client(client);
}
BENCHMARK(BM_LoadFloorFreshBuffers)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!vekar_bench::begin_benchmarks(&argc, argv)) return 1;
  emu::power_on();
  vekar_test::set_signing_key(emu::vendor_key());  // images the SP authenticates
  emu::set_boot_delay(std::chrono::milliseconds(0));
  // A 1 MiB image: the sample app layout with its code grown, zeros after it.
  vekar_test::AppImageOptions o;
  o.label = "bench";
  o.code_size = 0xF0000;
  g_image = vekar_test::build_app_image(o);
  g_image.resize(kImageSize, 0);
  if (!vekar_test::write_file(kPath, g_image)) return 1;
  // The database knows the image (used when IAR is activated).
  set_iar(false);
  uint8_t hash[32];
  vekar::calc_buff_hash(g_image.data(), g_image.size(), hash);
  iar_db_store_image_hash("benchapp", hash, 32, true);
  // The SP's CMAC: a placeholder first; the load it fails with -15 stores the
  // CMAC the SP calculated, as after a recovery.
  const uint8_t placeholder[16] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                   0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  iar_db_store_image_cmac("benchapp", placeholder, 16);
  set_iar(true);
  fresh_sp();
  if (vekar_load_app("benchapp", kPath) != -15) {
    fprintf(stderr, "set-up load did not meet the placeholder CMAC\n");
    return 1;
  }
  for (const auto& r : emu::command_log()) {
    if (r.ch_name == "sp_kernel" && r.payload.size() == sizeof(vekar_load_app_cmd)) {
      memcpy(&g_app_buf_size, r.payload.data() + offsetof(vekar_load_app_cmd, app_buf_size), 4);
    }
  }
  printf("image 0x%zx bytes, app buffer 0x%x bytes\n", g_image.size(), g_app_buf_size);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
