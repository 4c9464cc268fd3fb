#!/usr/bin/env bash
# Builds one ARM configuration and runs its suite under qemu-user:
#   scripts/test_arm.sh aarch64|armhf [ctest arguments, e.g. -LE slow]
# ctest starts every test program through the emulator the toolchain file
# names (cmake/aarch64.cmake, cmake/armhf.cmake). The tests that cannot run
# under user-mode emulation (cmake/qemu_skips.txt) are left out, each group
# printed with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/test_arm.sh aarch64|armhf [ctest arguments]}
shift
case "$target" in
  aarch64) expect="ARM aarch64" ;;
  armhf) expect="ARM, EABI5" ;;
  *) echo "test_arm: unknown target $target" >&2; exit 2 ;;
esac
scripts/build.sh "$target"
dir=build-$target
lib=$(readlink -f "$dir/src/libvekar.so")
if ! file -b "$lib" | grep -q "$expect"; then
  echo "test_arm: $lib is not an $expect library: $(file -b "$lib")" >&2
  exit 1
fi
echo "test_arm: $(basename "$lib"): $(file -b "$lib" | cut -d, -f1-3)"
patterns=()
while IFS=$'\t' read -r pattern reason; do
  case "$pattern" in ''|'#'*) continue ;; esac
  echo "test_arm: skipped under qemu-user: $pattern: $reason"
  patterns+=("$pattern")
done <cmake/qemu_skips.txt
exclude=$(IFS='|'; echo "${patterns[*]}")
cd "$dir"
ctest --output-on-failure --no-tests=error -j "$(($(nproc) * 2))" --timeout 300 -E "$exclude" "$@"
