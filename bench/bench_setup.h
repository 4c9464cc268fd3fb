// What every benchmark program does before its benchmarks: Google
// Benchmark's own arguments, then a private sandbox like a test's (the
// emulated device nodes and partitions; nothing outside it is touched).
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include "emu/sandbox.h"

namespace vekar_bench {

// False (with the reason on stderr) when the program should exit with 1.
inline bool begin_benchmarks(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  if (int rc = emu::sandbox::enter(emu::sandbox::Options{}); rc != 0) {
    fprintf(stderr, "cannot enter the sandbox (%d)\n", rc);
    return false;
  }
  return true;
}

}  // namespace vekar_bench
