#!/usr/bin/env bash
# The device build's library at work: libvekar as scripts/android_build.sh
# built it from Android.bp (against Android's liblog and BoringSSL), under
# vekar-emu run, driven by the host build's vekarctl.
#
#   scripts/android_test.sh [BUILD_DIR]     (default build/: vekarctl, vekar-emu)
#   scripts/android_test.sh BUILD_DIR arm64|armhf ARM_BUILD_DIR
#       the ARM device build (scripts/android_build.sh arm64|armhf): the ARM
#       build's vekarctl (build-aarch64/, build-armhf/) with that library,
#       under qemu-user with the ARM build's emulator preloaded, served by
#       BUILD_DIR's x86-64 emulator host, as a 64-bit kernel serves a
#       device's processes. qemu-user gets the target's variables through
#       QEMU_SET_ENV, so the host's shell and tools keep their own.
#
# 1. The lifecycle demo's steps (scripts/demo_steps.sh): link, echo, health,
#    activation, app load, the tampered image refused (its message read from
#    Android's log, which writes to standard error here), SP reset and boot
#    check, firmware update. None depends on the host log's capture.
# 2. Where the library's calls bind (LD_DEBUG=bindings, during an app load):
#    the log call to Android's liblog and SHA-256 to BoringSSL's libcrypto.
#    The property functions, which Debian's libcutils does not have, bind to
#    the host's property service in the preloaded emulator's platform library.
# 3. The device build's vekar-check (when Android.bp has it), linked against
#    that library: its non-destructive checks.
#
# Symbol interposition: the preloaded emulator brings the host's log
# (libvekar_platform.so) and OpenSSL's libcrypto, which come before the
# library's own dependencies in the process's search order, and the first
# definition wins. On a device only Android's libraries are there, so each
# vekarctl here preloads them right after the emulator. The emulator's own
# crypto (OpenSSL's EVP_MAC) exists only in OpenSSL and still binds there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
arch=${2:-x86_64}
case "$arch" in
  x86_64) out=$root/build-android multiarch=$(gcc -print-multiarch) qemu="" ;;
  arm64) out=$root/build-android-arm64 multiarch=aarch64-linux-gnu qemu=qemu-aarch64-static ;;
  armhf) out=$root/build-android-armhf multiarch=arm-linux-gnueabihf qemu=qemu-arm-static ;;
  *) echo "android_test: unknown architecture $arch (x86_64, arm64, armhf)" >&2; exit 2 ;;
esac
android_lib=/usr/lib/$multiarch/android
# The programs that use the device build's library, and the platform library
# the emulator preload brings: the host build's, or the ARM build's.
ctl=$build/tools/vekarctl platform=$build/platform/libvekar_platform.so
if [ -n "$qemu" ]; then
  arm=$(cd "${3:?usage: scripts/android_test.sh BUILD_DIR $arch ARM_BUILD_DIR}" && pwd)
  ctl=$arm/tools/vekarctl platform=$arm/platform/libvekar_platform.so
  qemu=$(command -v "$qemu") || { echo "android_test: $2's qemu-user missing (scripts/setup.sh)" >&2; exit 2; }
  [ -e "$arm/emu/libvekar_emu_preload.so" ] || { echo "android_test: $arm/emu/libvekar_emu_preload.so missing" >&2; exit 2; }
fi
for f in "$out/libvekar.so.1" "$ctl" "$build/tools/vekar-emu"; do
  [ -e "$f" ] || { echo "android_test: $f missing (scripts/android_build.sh, scripts/build.sh)" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vekar-android.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run_device PROGRAM ARG...: a program with the device build's library and
# Android's libraries; an ARM one under qemu-user, its emulator preloaded and
# LD_DEBUG passed on when set.
cat >"$work/run_device" <<EOT
#!/bin/sh
preload="$android_lib/liblog.so.0:$android_lib/libcrypto.so.0"
if [ -z "$qemu" ]; then
  LD_PRELOAD="\$LD_PRELOAD:\$preload" LD_LIBRARY_PATH="$out" exec "\$@"
fi
set="LD_PRELOAD=${arm:-}/emu/libvekar_emu_preload.so:\$preload,LD_LIBRARY_PATH=$out"
[ -n "\${LD_DEBUG:-}" ] && set="\$set,LD_DEBUG=\$LD_DEBUG,LD_DEBUG_OUTPUT=\$LD_DEBUG_OUTPUT"
unset LD_DEBUG LD_DEBUG_OUTPUT
QEMU_SET_ENV="\$set" exec "$qemu" "\$@"
EOT
chmod +x "$work/run_device"
# vekarctl with the device build's library and Android's libraries.
cat >"$work/vekarctl" <<EOT
#!/bin/sh
exec "$work/run_device" "$ctl" "\$@"
EOT
chmod +x "$work/vekarctl"
status=0

echo "android_test: the lifecycle steps with the $arch device build's library"
export DEMO_STATE=$work/state DEMO_VEKAR_EMU=$build/tools/vekar-emu DEMO_VEKARCTL=$work/vekarctl
if ! "$build/tools/vekar-emu" run --state "$DEMO_STATE" -- "$root/scripts/demo_steps.sh"; then
  echo "android_test: the lifecycle steps failed; the library's log: $DEMO_STATE/library.log" >&2
  tail -n 20 "$DEMO_STATE/library.log" >&2 || true
  status=1
fi

echo "android_test: where the library's calls bind, during an app load"
images=/vendor/firmware_mnt/image
"$build/tools/vekar-emu" run --state "$work/bind-state" -- sh -c "
  '$work/vekarctl' iar activate --app sampleapp1=$images/sampleapp1.sig >/dev/null 2>&1 &&
  LD_DEBUG=bindings LD_DEBUG_OUTPUT='$work/bindings' '$work/vekarctl' load-app sampleapp1 $images/sampleapp1.sig" \
  >"$work/load.out" 2>&1 || { echo "android_test: the app load failed:" >&2; cat "$work/load.out" >&2; status=1; }
bindings=$(cat "$work"/bindings.* 2>/dev/null | grep "binding file $out/libvekar.so.1 " || true)
expect_binding() {  # SYMBOL LIBRARY
  local line
  line=$(grep -m1 "symbol \`$1'" <<<"$bindings" || true)
  if [[ $line == *" to $2 "* ]]; then
    echo "android_test:   $1 -> $2"
  else
    echo "android_test: $1 binds elsewhere than $2: ${line:-not bound at all}" >&2
    status=1
  fi
}
expect_binding __android_log_buf_print "$android_lib/liblog.so.0"
for sym in SHA256_Init SHA256_Update SHA256_Final; do expect_binding "$sym" "$android_lib/libcrypto.so.0"; done
for sym in property_get property_set DmabufHeapAlloc ShareDmabuf; do expect_binding "$sym" "$platform"; done
if [ -x "$out/vekar-check" ]; then
  echo "android_test: the device build's vekar-check with its library (its non-destructive checks)"
  "$build/tools/vekar-emu" run --state "$work/check-state" -- sh -c "
    '$work/run_device' '$out/vekar-check'" \
    >"$work/check.out" 2>&1 || { echo "android_test: vekar-check failed:" >&2; cat "$work/check.out" >&2; status=1; }
  tail -n 1 "$work/check.out" | sed 's/^/android_test:   /'
fi
[ $status -eq 0 ] && echo "android_test: passed"
exit $status
