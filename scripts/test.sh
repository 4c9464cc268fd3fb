#!/usr/bin/env bash
# Builds and runs every test, warnings as errors (installs what is missing
# first):
#   - the normal build, ASan+UBSan and TSan, every test; the API reference;
#   - a g++ Release build of everything, and a clang build whose fast tests
#     (-LE slow) run;
#   - the libc++ lanes: the library, vekar-check and vekarctl with clang
#     against LLVM's libc++ 14 and 19 and Android.bp's flags, their demo
#     steps and checks under vekar-emu (scripts/test_libcxx.sh);
#   - the device build: libvekar from Android.bp (bpfmt-clean, mini-soong,
#     clang, Android's liblog and BoringSSL) and its end-to-end run under
#     vekar-emu (scripts/android_build.sh, scripts/android_test.sh);
#   - the 64-bit and 32-bit ARM builds, their fast tests under qemu-user
#     (scripts/test_arm.sh; the tests user-mode emulation cannot run are
#     listed with their reasons), the device build for arm64 and armhf with
#     its end-to-end run under qemu-user (scripts/android_build.sh ARCH,
#     scripts/android_test.sh build ARCH ARM_BUILD), and a 32-bit ARM process
#     served by the x86-64 emulator host (scripts/test_mixed_word.sh);
#   - the real-kernel lane: a Linux VM in which the emulator host serves the
#     nodes through CUSE with the kernel's DMA-BUF heap and nothing preloaded
#     (scripts/test_vm_lane.sh: vekar-check 64- and 32-bit x86, the kernel
#     tests, the demo, the cross-process and tools suites);
#   - the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
jobs=$(nproc)
status=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for config in normal asan tsan; do
  echo "=== $config: build"
  scripts/build.sh "$config"
  case "$config" in normal) dir=build ;; asan) dir=build-asan ;; tsan) dir=build-tsan ;; esac
  echo "=== $config: tests"
  # Slow tests mostly sleep: run them with more parallelism than the cores.
  # The cases that bound a wait (label *_timing) run after them, one job per
  # core, where a load past the cores cannot break their bounds.
  if ! (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$((jobs * 4))" -LE timing ${CTEST_FLAGS:-}); then
    status=1
  fi
  if ! (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" -L timing ${CTEST_FLAGS:-}); then
    status=1
  fi
done
echo "=== docs: the API reference (doxygen, warnings are errors)"
cmake --build build --target vekar_docs || status=1
echo "=== release: build (g++, Release)"
scripts/build.sh release || status=1
echo "=== clang: build"
if scripts/build.sh clang; then
  echo "=== clang: fast tests"
  (cd build-clang && ctest --output-on-failure --no-tests=error -j "$((jobs * 2))" -LE 'slow|timing' ${CTEST_FLAGS:-}) ||
    status=1
  (cd build-clang && ctest --output-on-failure --no-tests=error -j "$jobs" -L timing ${CTEST_FLAGS:-}) || status=1
else
  status=1
fi
for llvm in 14 19; do
  echo "=== libc++ $llvm: the library, vekar-check and vekarctl, run under vekar-emu"
  scripts/test_libcxx.sh "$llvm" build || status=1
done
echo "=== android: the device build from Android.bp"
if scripts/android_build.sh; then
  echo "=== android: its library under vekar-emu"
  scripts/android_test.sh build || status=1
else
  status=1
fi
for target in aarch64 armhf; do
  echo "=== $target: build and fast tests under qemu-user"
  scripts/test_arm.sh "$target" -LE slow ${CTEST_FLAGS:-} || status=1
done
for arch in arm64 armhf; do
  echo "=== android $arch: the device build from Android.bp, its library under qemu-user and vekar-emu"
  case "$arch" in arm64) arm_build=build-aarch64 ;; armhf) arm_build=build-armhf ;; esac
  if scripts/android_build.sh "$arch"; then
    scripts/android_test.sh build "$arch" "$arm_build" || status=1
  else
    status=1
  fi
done
echo "=== mixed word sizes: a 32-bit ARM process and the x86-64 emulator host"
scripts/test_mixed_word.sh build build-armhf || status=1
echo "=== vm: the real-kernel lane (scripts/test_vm_lane.sh)"
scripts/test_vm_lane.sh build || status=1
echo "=== fuzz: build"
if scripts/build.sh fuzz; then
  echo "=== fuzz: run"
  fuzz/run.sh || status=1
else
  status=1
fi
exit $status
