#!/usr/bin/env bash
# Mixed word sizes, as a 64-bit kernel serves 32-bit vendor processes: 32-bit
# ARM programs (the armhf build's vekarctl, under qemu-arm-static, with the
# armhf build's emulator preloaded) forward their device commands to the
# x86-64 emulator host of a sandbox that the host build's vekar-emu runs.
# Registration and an exchange (send on the echo channel), activation (the
# IAR service's shared buffer, CMACs calculated by the SP), an app load (a
# modified message naming a DMA buffer, with the CMAC the database holds) and
# its property must all work, and the host's command log must show the
# 32-bit process's modified message with its DMA buffer.
#
#   scripts/test_mixed_word.sh [HOST_BUILD [ARM_BUILD]]   (default build, build-armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
host=$(cd "${1:-build}" && pwd)
arm=$(cd "${2:-build-armhf}" && pwd)
qemu=$(command -v qemu-arm-static) || { echo "test_mixed_word: qemu-arm-static missing (scripts/setup.sh)" >&2; exit 2; }
emu=$host/tools/vekar-emu
for f in "$emu" "$arm/tools/vekarctl" "$arm/emu/libvekar_emu_preload.so"; do
  [ -e "$f" ] || { echo "test_mixed_word: $f missing (scripts/build.sh normal, scripts/build.sh armhf)" >&2; exit 2; }
done
file -b "$arm/tools/vekarctl" | grep -q 'ELF 32-bit.*ARM' ||
  { echo "test_mixed_word: $arm/tools/vekarctl is no 32-bit ARM program" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vekar-mixed.XXXXXX")
state=$work/state
run_pid=""
cleanup() {
  # The run ends by the signal (status 143): not this test's result.
  if [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null; then wait "$run_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The sandbox and its x86-64 emulator host, kept up while the steps join it.
mkfifo "$work/hold"
"$emu" run --state "$state" -- sh -c "read _ <'$work/hold'" &
run_pid=$!
for _ in $(seq 100); do [ -s "$state/host.pid" ] && break; sleep 0.1; done
[ -s "$state/host.pid" ] || { echo "test_mixed_word: the emulator host did not start" >&2; exit 1; }
exec 3>"$work/hold"  # holds the sandbox open until the end

status=0
out=""
# arm32 ARG...: the armhf vekarctl in the sandbox, its emulator preloaded
# through vekar-emu's VEKAR_EMU_PRELOAD.
arm32() {
  VEKAR_EMU_PRELOAD=$arm/emu/libvekar_emu_preload.so \
    "$emu" join --state "$state" -- "$qemu" "$arm/tools/vekarctl" "$@" 2>>"$work/library.log"
}
step() {  # NAME EXPECTED-SUBSTRING ARG...
  local name=$1 want=$2
  shift 2
  if out=$(arm32 "$@") && [[ $out == *"$want"* ]]; then
    echo "test_mixed_word: ok: $name"
  else
    echo "test_mixed_word: FAILED: $name: vekarctl $*: ${out:-no output}" >&2
    tail -n 5 "$work/library.log" >&2 || true
    status=1
  fi
}
images=/vendor/firmware_mnt/image
step "registration and an exchange" "68656c6c6f" send sp_echo 68656c6c6f
step "activation" "" iar activate --app "sampleapp1=$images/sampleapp1.sig"
step "IAR state" "IAR state 3" iar state
"$emu" ctl --state "$state" log clear >/dev/null
step "app load (modified message with a DMA buffer)" "" load-app sampleapp1 "$images/sampleapp1.sig"
step "the loaded app answers" "70696e67" send sampleapp1 70696e67
step "its property" " is loaded" app-loaded sampleapp1
log=$("$emu" ctl --state "$state" log)
if grep -q 'send-modified' <<<"$log" && grep -q 'sp_kernel' <<<"$log"; then
  echo "test_mixed_word: ok: the host logged the 32-bit process's modified message on sp_kernel"
else
  echo "test_mixed_word: FAILED: no modified message on sp_kernel in the host's command log:" >&2
  echo "$log" >&2
  status=1
fi
exit $status
