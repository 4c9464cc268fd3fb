#!/usr/bin/env bash
# Builds and runs every test: the 32-bit compile check of the product, the
# normal build, ASan+UBSan and TSan, then the fuzz targets for a bounded time.
# Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
status=0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
echo "=== check32"
scripts/check32.sh || status=1
for config in normal asan tsan; do
  echo "=== $config: build"
  scripts/build.sh "$config"
  case "$config" in normal) dir=build ;; asan) dir=build-asan ;; tsan) dir=build-tsan ;; esac
  echo "=== $config: tests"
  # Slow tests mostly sleep: run them with more parallelism than the cores.
  if ! (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$((jobs * 4))" ${CTEST_FLAGS:-}); then
    status=1
  fi
done
echo "=== docs: the API reference (doxygen, warnings are errors)"
cmake --build build --target vekar_docs || status=1
echo "=== fuzz: build"
if scripts/build.sh fuzz; then
  echo "=== fuzz: run"
  fuzz/run.sh || status=1
else
  status=1
fi
exit $status
