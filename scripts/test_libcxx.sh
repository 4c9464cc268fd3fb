#!/usr/bin/env bash
# The library as a device's C++ library builds it: libvekar, vekar-check and
# vekarctl (the smoke program) compiled with clang against LLVM's libc++, with
# Android.bp's sources and flags (C++20, -fno-exceptions -fno-rtti, -Werror),
# then run: the lifecycle demo's steps and vekar-check's non-destructive
# checks under the normal build's vekar-emu.
#
#   scripts/test_libcxx.sh 14|19 [BUILD_DIR]      (default build/: vekar-emu, the
#                                                 platform stand-ins it preloads)
#
# 19 is the newest libc++ Debian ships (libc++-19-dev, installed by
# scripts/setup.sh), 14 the oldest. libc++-14-dev cannot be installed beside
# 19's: its packages are downloaded (apt-get download) and unpacked into the
# build directory, and clang-14 is pointed at them (-nostdinc++, -L, an rpath
# that also covers libc++'s own libc++abi and libunwind).
#
# The library links the host build's platform stand-ins and OpenSSL's
# libcrypto, as the normal build does; Android's liblog and BoringSSL are the
# device build's lane (scripts/android_build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
llvm=${1:?usage: scripts/test_libcxx.sh 14|19 [BUILD_DIR]}
build=$(cd "${2:-build}" && pwd)
out=$root/build-libcxx$llvm
for f in "$build/tools/vekar-emu" "$build/platform/libvekar_platform.so"; do
  [ -e "$f" ] || { echo "test_libcxx: $f missing (scripts/build.sh normal)" >&2; exit 2; }
done
cxx=clang++-$llvm
command -v "$cxx" >/dev/null || { echo "test_libcxx: $cxx missing (scripts/setup.sh)" >&2; exit 2; }
rm -rf "$out"
mkdir -p "$out"
case "$llvm" in
  19)
    libcxx=(-stdlib=libc++)
    libcxx_ld=(-stdlib=libc++)
    expect_libcxx=/usr/lib/llvm-19/lib ;;
  14)
    pkgs=(libc++-14-dev libc++abi-14-dev libc++1-14 libc++abi1-14 libunwind-14 libunwind-14-dev)
    mkdir -p "$out/debs" "$out/sysroot"
    (cd "$out/debs" && apt-get download "${pkgs[@]}" >/dev/null 2>&1) ||
      { echo "test_libcxx: apt-get download ${pkgs[*]} failed" >&2; exit 1; }
    for deb in "$out"/debs/*.deb; do dpkg-deb -x "$deb" "$out/sysroot"; done
    lib=$out/sysroot/usr/lib/llvm-14/lib
    libcxx=(-nostdinc++ -isystem "$out/sysroot/usr/lib/llvm-14/include/c++/v1")
    libcxx_ld=(-stdlib=libc++ -L"$lib" -Wl,-rpath,"$lib" -Wl,--disable-new-dtags)
    expect_libcxx=$lib ;;
  *) echo "test_libcxx: libc++ $llvm is not a lane (14 or 19)" >&2; exit 2 ;;
esac

# A module's list (srcs, cflags, cppflags) from Android.bp: bp_list MODULE FIELD.
bp_list() {
  awk -v mod="name: \"$1\"" -v field="$2: [" '
    index($0, mod) { m = 1 } m && index($0, field) { s = 1; next } s && /\]/ { exit }
    s { gsub(/[",[:space:]]/, ""); if ($0 != "") print }' Android.bp
}
cpp_std=$(sed -n 's/^ *cpp_std: *"\([^"]*\)".*/\1/p' Android.bp | sort -u)
mapfile -t lib_srcs < <(bp_list libvekar srcs)
mapfile -t lib_flags < <(bp_list libvekar cflags; bp_list libvekar cppflags)
mapfile -t check_srcs < <(bp_list vekar-check srcs)
mapfile -t check_flags < <(bp_list vekar-check cflags)
[ ${#lib_srcs[@]} -gt 0 ] && [ ${#check_srcs[@]} -gt 0 ] && [ -n "$cpp_std" ] ||
  { echo "test_libcxx: Android.bp has no libvekar/vekar-check sources or cpp_std" >&2; exit 1; }
common=(-std="$cpp_std" -O1 -fPIC "${libcxx[@]}" -Iinclude -Ibase/include -pthread)
link=(-fPIC -pthread "${libcxx_ld[@]}")
version=$(sed -n 's/^project(libvekar VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

compile() {  # OBJDIR FLAGS... -- SOURCES...
  local dir=$1 flags=() src
  shift
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  shift
  mkdir -p "$out/$dir"
  for src in "$@"; do
    echo "$out/$dir/$(echo "$src" | tr / _).o $src"
  done | xargs -P "${LIBCXX_JOBS:-$(nproc)}" -n 2 sh -c '"$0" "$@"' "$cxx" "${flags[@]}" -c -o 2>&1 |
    sed 's/^/test_libcxx: /' >&2
  for src in "$@"; do [ -e "$out/$dir/$(echo "$src" | tr / _).o" ] || return 1; done
}
# xargs appends "OBJECT SOURCE": "-c -o OBJECT SOURCE".
echo "test_libcxx: libvekar, vekar-check and vekarctl with $cxx and libc++ $llvm"
compile lib "${common[@]}" "${lib_flags[@]}" -Isrc -Iplatform/include -- "${lib_srcs[@]}" ||
  { echo "test_libcxx: the library did not build" >&2; exit 1; }
"$cxx" "${link[@]}" -shared "$out"/lib/*.o -Wl,-soname,libvekar.so.1 -Wl,--no-undefined \
  -Wl,--version-script=cmake/libvekar.map "$build/platform/libvekar_platform.so" -lcrypto \
  -Wl,-rpath,"$build/platform" -o "$out/libvekar.so.$version"
ln -sf "libvekar.so.$version" "$out/libvekar.so.1"
ln -sf "libvekar.so.1" "$out/libvekar.so"
compile check "${common[@]}" "${check_flags[@]}" -fno-exceptions -fno-rtti -- "${check_srcs[@]}" ||
  { echo "test_libcxx: vekar-check did not build" >&2; exit 1; }
"$cxx" "${link[@]}" "$out"/check/*.o -L"$out" -lvekar -o "$out/vekar-check"
mapfile -t ctl_srcs < <(ls tools/vekarctl/*.cc)
compile ctl "${common[@]}" "${check_flags[@]}" -fno-exceptions -fno-rtti -Itools/vekarctl -- "${ctl_srcs[@]}" ||
  { echo "test_libcxx: vekarctl did not build" >&2; exit 1; }
"$cxx" "${link[@]}" "$out"/ctl/*.o -L"$out" -lvekar -o "$out/vekarctl"

# Each program and the library take libc++ from the lane's LLVM, not another,
# and none needs libstdc++ itself (the host's platform stand-ins do).
status=0
for f in "$out/libvekar.so.1" "$out/vekar-check" "$out/vekarctl"; do
  deps=$(LD_LIBRARY_PATH="$out" ldd "$f")
  for so in libc++.so.1 libc++abi.so.1; do
    where=$(awk -v so="$so" '$1 == so { print $3 }' <<<"$deps")
    if [ "$(dirname "$(readlink -f "$where")")" != "$(readlink -f "$expect_libcxx")" ]; then
      echo "test_libcxx: $(basename "$f") takes $so from ${where:-nowhere}, not $expect_libcxx" >&2
      status=1
    fi
  done
  if readelf -d "$f" | grep -q 'NEEDED.*libstdc++'; then
    echo "test_libcxx: $(basename "$f") needs libstdc++" >&2
    status=1
  fi
done
tests/packaging/libc_imports_test.sh "$root" "$out/libvekar.so.1" "$out/vekar-check" | sed 's/^/test_libcxx: /' ||
  status=1
[ $status -eq 0 ] || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/vekar-libcxx.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/vekarctl" <<EOT
#!/bin/sh
LD_LIBRARY_PATH="$out" exec "$out/vekarctl" "\$@"
EOT
chmod +x "$work/vekarctl"
echo "test_libcxx: the lifecycle steps with the libc++ $llvm library"
export DEMO_STATE=$work/state DEMO_VEKAR_EMU=$build/tools/vekar-emu DEMO_VEKARCTL=$work/vekarctl
if ! "$build/tools/vekar-emu" run --state "$DEMO_STATE" -- "$root/scripts/demo_steps.sh" >"$work/demo.out" 2>&1; then
  cat "$work/demo.out" >&2
  echo "test_libcxx: the lifecycle steps failed; the library's log:" >&2
  tail -n 20 "$DEMO_STATE/library.log" >&2 || true
  status=1
fi
echo "test_libcxx: vekar-check's non-destructive checks with the libc++ $llvm library"
if ! "$build/tools/vekar-emu" run --state "$work/check-state" -- env LD_LIBRARY_PATH="$out" "$out/vekar-check" \
     >"$work/check.out" 2>&1; then
  cat "$work/check.out" >&2
  status=1
fi
tail -n 1 "$work/check.out" | sed 's/^/test_libcxx:   /'
[ $status -eq 0 ] && echo "test_libcxx: libc++ $llvm passed"
exit $status
