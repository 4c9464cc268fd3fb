// SHA-256 of an IAR work buffer through calc_buff_hash against one direct
// SHA-256 over the same buffer (the ratio of their throughputs should be at
// least 0.85), and the hash-segment lookup in a double-signed 1 MiB image.
// The reference loop uses the classic SHA256_Init/Update/Final interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include "iar/hash_helpers.h"
#include "image_builder.h"
#include "vekar.h"
#include "vekar_platform/log_capture.h"

namespace {

// 0x14E000 is 1,368,064 bytes, exactly 21,376 SHA-256 blocks of 64 bytes, so no partial block is
// left over in the block-by-block run.
constexpr size_t kWorkBufSize = 0x14E000;

// Built on the first call and kept for the process, so the three hash benchmarks read the same
// bytes. Each calls it before its timed loop, which keeps the filling out of the measurement.
const vekar_test::Bytes& work_buffer() {
  static const vekar_test::Bytes buf = vekar_test::filler(kWorkBufSize, "work buffer");
  return buf;
}

void BM_CalcBuffHash(benchmark::State& state) {
  const auto& buf = work_buffer();
  uint8_t digest[32];
  for (auto _ : state) {
    if (vekar::calc_buff_hash(buf.data(), buf.size(), digest) != 0) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_CalcBuffHash)->Unit(benchmark::kMicrosecond);

void BM_OneShotSha256(benchmark::State& state) {
  const auto& buf = work_buffer();
  uint8_t digest[32];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(buf.data(), buf.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_OneShotSha256)->Unit(benchmark::kMicrosecond);

// For reference: one SHA256_Update call per 64-byte block.
void BM_BlockBySha256Update(benchmark::State& state) {
  const auto& buf = work_buffer();
  uint8_t digest[32];
  for (auto _ : state) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    size_t i = 0;
    // With the current buffer size this makes 21,376 calls and ends with i equal to the size. The
    // update after it then adds zero bytes; for a size that is not a multiple of 64 it would carry
    // the last 1 to 63.
    for (; i + 64 <= buf.size(); i += 64) SHA256_Update(&ctx, buf.data() + i, 64);
    SHA256_Update(&ctx, buf.data() + i, buf.size() - i);
    SHA256_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_BlockBySha256Update)->Unit(benchmark::kMicrosecond);

void BM_SegmentFromDoubleSignedImage(benchmark::State& state) {
  vekar_test::AppImageOptions inner;
  inner.label = "bench";
  inner.code_size = 0x100000 - 0x2000;
  // The library may call this function several times while it settles the iteration count. The
  // static image is built and wrapped on the first call only, outside the timed loop.
  static const vekar_test::Bytes image = [&] {
    auto in = vekar_test::build_app_image(inner);
    return vekar_test::wrap_double_signed(in);
  }();
  vekar_test::Bytes seg(8192);
  for (auto _ : state) {
    int n = get_segment_from_elf_ex(image.data(), image.size(), seg.data(), seg.size(), 0, 0x02000000);
    if (n <= 0) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(seg.data());
  }
  state.counters["image_bytes"] = static_cast<double>(image.size());
  // Counts the whole image for each lookup, although at most 8192 bytes fit in seg. The reported
  // rate is therefore image size over lookup time, not the speed of a copy.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_SegmentFromDoubleSignedImage)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  vekar_platform::log_set_capture(false);
  setenv("ANDROID_LOG_TAGS", "*:s", 1);
  // Initialize takes its own flags out of argv, so whatever remains is unknown and ends the
  // program with 1. Unlike the benchmarks that use begin_benchmarks, this one enters no sandbox:
  // it works on buffers in memory.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
