#!/usr/bin/env bash
# Configures and builds one configuration, warnings as errors:
#   scripts/build.sh [normal|asan|tsan|release|clang|aarch64|armhf|i686|fuzz]
#   normal    build/          the host build (g++), benchmarks included
#   asan      build-asan/     AddressSanitizer + UndefinedBehaviorSanitizer (-O1 -g1)
#   tsan      build-tsan/     ThreadSanitizer (-O1 -g1)
#   release   build-release/  g++, Release (-O3): library, emulator, tools (what a
#                             packager builds; the tests build in the others)
#   clang     build-clang/    clang -O1: library, emulator, tools and tests, with
#                             clang's own checks (thread safety)
#   aarch64   build-aarch64/  64-bit ARM -O1, Debian's cross g++ (cmake/aarch64.cmake)
#   armhf     build-armhf/    32-bit ARM -O1, clang for arm-linux-gnueabihf
#                             (cmake/armhf.cmake), -Wshorten-64-to-32 on the product
#   i686      build-i686/     32-bit x86 -O1, clang for i686-linux-gnu (cmake/i686.cmake):
#                             the library, the tools and the kernel tests (GoogleTest
#                             from /usr/src/googletest), run in the VM lane through
#                             the kernel's compat path
#   fuzz      build-fuzz/     the libFuzzer targets, a project of their own (fuzz/), clang
# The ARM builds' ctest runs every test under qemu-user (no binfmt handler).
# A plain `cmake -B b && cmake --build b` keeps warnings warnings (VEKAR_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-normal}
args=(-DVEKAR_WERROR=ON)
# The clang and ARM builds are there for their compilers' checks and for the
# suite on another architecture, not for speed or a debugger: -O1 without
# debug information builds in well under half the time of -O2 -g.
quick=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG")
# The sanitizer builds: -O1 as the sanitizers recommend, with line tables
# (-g1) for their reports; about half the compile time of -O2 -g.
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
case "$config" in
  normal) dir=build; args+=(-DVEKAR_SANITIZE= -DVEKAR_BUILD_BENCH=ON) ;;
  asan) dir=build-asan; args+=(-DVEKAR_SANITIZE=address -DVEKAR_BUILD_BENCH=OFF "${sanitized[@]}") ;;
  tsan) dir=build-tsan; args+=(-DVEKAR_SANITIZE=thread -DVEKAR_BUILD_BENCH=OFF "${sanitized[@]}") ;;
  release) dir=build-release; args+=(-DCMAKE_BUILD_TYPE=Release -DVEKAR_BUILD_TESTS=OFF -DVEKAR_BUILD_BENCH=OFF) ;;
  clang)
    dir=build-clang
    args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVEKAR_BUILD_BENCH=OFF "${quick[@]}") ;;
  aarch64|armhf)
    dir=build-$config
    args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$config.cmake" -DVEKAR_BUILD_BENCH=OFF "${quick[@]}") ;;
  i686)
    dir=build-i686
    args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i686.cmake" -DVEKAR_BUILD_TESTS=OFF -DVEKAR_BUILD_KERNEL_TESTS=ON
      -DVEKAR_BUILD_BENCH=OFF "${quick[@]}") ;;
  fuzz)
    cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER="${FUZZ_CC:-clang}" \
      -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" >/dev/null
    exec ninja -C build-fuzz ${NINJA_FLAGS:-} ;;
  *) echo "unknown configuration $config" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
ninja -C "$dir" ${NINJA_FLAGS:-}
