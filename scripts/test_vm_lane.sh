#!/usr/bin/env bash
# The real-kernel lane: the library and its tools inside a Linux VM
# (scripts/test_vm.sh), against the emulator host serving /dev/vekar,
# /dev/sp_kernel and /dev/tevo_utils through the kernel's CUSE driver
# (vekar-emu run --cuse), buffers from the kernel's DMA-BUF heap, nothing
# preloaded into the processes under test:
#   scripts/test_vm_lane.sh [BUILD_DIR [I686_BUILD_DIR]]
# BUILD_DIR (default build) is built already (scripts/build.sh normal); the
# 32-bit x86 build (default build-i686) is made here when clang and the i386
# libraries are there (scripts/build.sh i686), else its stage is skipped and
# said so. Each stage's time is printed; the exit status is 0 when every
# stage passed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
build32=${2:-build-i686}
for f in "$build/tools/vekar-emu" "$build/tools/vekar-check" "$build/tests/kernel/test_kernel"; do
  [ -x "$f" ] || { echo "vm lane: $f missing: build $build first (scripts/build.sh normal)" >&2; exit 1; }
done
"$build/tools/vekar-emu" --help | grep -q -- --cuse ||
  { echo "vm lane: $build's vekar-emu has no --cuse (libfuse3-dev missing at its configuration)" >&2; exit 1; }
with32=0
if [ "${VM_LANE_NO_I686:-0}" != 1 ]; then
  start=$(date +%s)
  if scripts/build.sh i686 >"$build/vm-i686-build.log" 2>&1 && [ -x "$build32/tests/kernel/test_kernel" ]; then
    with32=1
    echo "=== vm lane: the 32-bit x86 build: ok ($(( $(date +%s) - start )) s)"
  else
    echo "=== vm lane: the 32-bit x86 build failed; its stage is skipped ($build/vm-i686-build.log):"
    tail -5 "$build/vm-i686-build.log"
  fi
fi
exec scripts/test_vm.sh --timeout "${VM_LANE_TIMEOUT:-600}" -- \
  scripts/vm_lane_inside.sh "$(pwd)/$build" "$([ $with32 = 1 ] && echo "$(pwd)/$build32")"
