#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh [normal|asan|tsan|fuzz]
# fuzz: the libFuzzer targets, a project of their own (fuzz/) built with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-normal}
case "$config" in
  normal) dir=build; san=""; bench=ON ;;
  asan) dir=build-asan; san=address; bench=OFF ;;
  tsan) dir=build-tsan; san=thread; bench=OFF ;;
  fuzz)
    cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER="${FUZZ_CC:-clang}" \
      -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" >/dev/null
    exec ninja -C build-fuzz ${NINJA_FLAGS:-} ;;
  *) echo "unknown configuration $config" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DVEKAR_SANITIZE="$san" -DVEKAR_BUILD_BENCH="$bench" >/dev/null
ninja -C "$dir" ${NINJA_FLAGS:-}
