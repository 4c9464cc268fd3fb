#!/usr/bin/env bash
# The device build, built: libvekar (and any other module of Android.bp) from
# the Android.bp itself, through mini-soong's Makefile, with clang, against
# Debian's builds of the platform's own libraries: liblog, the libcutils
# headers and BoringSSL's libcrypto (android-liblog-dev, android-libcutils-dev,
# android-libboringssl-dev). Host stand-ins only for what Debian does not
# package: the DMA-BUF heap and VM-sharing libraries and the property
# functions (Debian's libcutils has none), built from platform/.
#
#   scripts/android_build.sh [x86_64|arm64|armhf]
#       checks Android.bp with bpfmt -d, builds into build-android/ (x86_64,
#       the default) or build-android-ARCH/: the 64-bit and 32-bit ARM builds
#       with clang --target and the arm64 and armhf multiarch builds of
#       Android's libraries (android-liblog, android-libboringssl: their
#       runtime packages, linked by file, as the -dev packages are not
#       co-installable across architectures; the headers are the same)
#
# What mini-soong needs here, and gets:
#   - it reads the .bp files below the directory it runs in, and the Makefile
#     builds in that directory: it runs in build-android/, which holds a link
#     "tree" to the source tree;
#   - it writes -std=c++11 for every module and ignores cpp_std: the .bp's
#     cpp_std is put in its place;
#   - it drops -Werror from cflags: given back through dpkg-buildflags;
#   - it ignores version_script: given to the linker the same way;
#   - it compiles with $(CC): CC=clang;
#   - the libraries' include directories come from the Makefile's per-library
#     variables (liblog_INCLUDES, ...), given on make's command line;
#   - it names the shared library after soversion 0.0.0: the project's
#     version is given, so that the host build's programs take it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
arch=${1:-x86_64}
case "$arch" in
  x86_64) out=$root/build-android multiarch=$(gcc -print-multiarch) target=() deb_arch=$(dpkg --print-architecture) ;;
  arm64) out=$root/build-android-arm64 multiarch=aarch64-linux-gnu target=(--target=aarch64-linux-gnu) deb_arch=arm64 ;;
  armhf) out=$root/build-android-armhf multiarch=arm-linux-gnueabihf target=(--target=arm-linux-gnueabihf) deb_arch=armhf ;;
  *) echo "android_build: unknown architecture $arch (x86_64, arm64, armhf)" >&2; exit 2 ;;
esac
android_inc=/usr/include/android
android_lib=/usr/lib/$multiarch/android
for f in "$android_inc/log/log.h" "$android_inc/cutils/properties.h" "$android_inc/openssl/sha.h" \
         "$android_lib/liblog.so.0" "$android_lib/libcrypto.so.0" "$android_lib/libcutils.so.0"; do
  [ -e "$f" ] || { echo "android_build: $f missing (scripts/setup.sh installs the android-*-dev packages)" >&2; exit 1; }
done
command -v mini-soong >/dev/null || { echo "android_build: mini-soong missing (scripts/setup.sh)" >&2; exit 1; }
if ! bpfmt -d Android.bp >/dev/null || [ -n "$(bpfmt -d Android.bp)" ]; then
  echo "android_build: Android.bp is not as bpfmt formats it (bpfmt -d Android.bp):" >&2
  bpfmt -d Android.bp >&2 || true
  exit 1
fi
cc=${ANDROID_BUILD_CC:-clang}
rm -rf "$out"
mkdir -p "$out/shim/include/sys" "$out/shim/include/dmabufheap" "$out/shim/include/vmmem"
ln -s .. "$out/tree"
# The target's Android libraries by the names the linker looks for.
mkdir -p "$out/android"
for l in liblog libcrypto libcutils; do ln -s "$android_lib/$l.so.0" "$out/android/$l.so"; done

# ---- host stand-ins for what Debian does not package ----
# The platform C library's system-properties header, which cutils/properties.h
# includes: only its size constants are used.
cat >"$out/shim/include/sys/system_properties.h" <<'EOT'
/* Host stand-in for the platform C library's header: the sizes only. */
#pragma once
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
EOT
cp platform/include/dmabufheap/dmabufheap.h "$out/shim/include/dmabufheap/"
cp platform/include/vmmem/vmmem.h "$out/shim/include/vmmem/"
shim_flags=(-std=c++20 -O2 -fPIC -shared -Wall -Wextra -Werror -Iplatform/include -Iplatform -Ibase/include -pthread)
"${cc}++" "${target[@]}" "${shim_flags[@]}" platform/dmabuf/*.cc -Wl,-soname,libdmabufheap.so -o "$out/libdmabufheap.so"
"${cc}++" "${target[@]}" "${shim_flags[@]}" platform/vmmem/*.cc platform/dmabuf/registry.cc -Wl,-soname,libvmmem.so \
  -o "$out/libvmmem.so"
"${cc}++" "${target[@]}" "${shim_flags[@]}" platform/properties/*.cc -Wl,-soname,libvekar_host_properties.so \
  -o "$out/libvekar_host_properties.so"

# ---- the Makefile from Android.bp ----
cd "$out"
mini-soong tree/Android.bp Makefile
cpp_std=$(sed -n 's/^ *cpp_std: *"\([^"]*\)".*/\1/p' tree/Android.bp | sort -u)
[ "$(echo "$cpp_std" | wc -l)" -eq 1 ] && [ -n "$cpp_std" ] ||
  { echo "android_build: expected one cpp_std in Android.bp, found: $cpp_std" >&2; exit 1; }
sed -i "s/-std=c++11/-std=$cpp_std/" Makefile
grep -q -- '-Werror' tree/Android.bp && export DEB_CFLAGS_MAINT_APPEND="-Werror"
# The build flags dpkg-buildflags gives are the target's.
export DEB_HOST_ARCH=$deb_arch
# The shims are found in the build directory; the property functions come
# from their stand-in library. mini-soong ignores version_script: given here.
ldflags="-L$out -Wl,-rpath,$android_lib:$out -Wl,--as-needed -lvekar_host_properties"
version_script=$(sed -n 's/^ *version_script: *"\([^"]*\)".*/\1/p' tree/Android.bp | sort -u)
[ -n "$version_script" ] && ldflags+=" -Wl,--version-script=$out/tree/$version_script"
export DEB_LDFLAGS_MAINT_APPEND="$ldflags"
version=$(sed -n 's/^project(libvekar VERSION \([0-9.]*\).*/\1/p' tree/CMakeLists.txt)
# mini-soong writes no variables for a cc_binary (sources, flags, libraries):
# vekar-check's are given here, its sources from its module in Android.bp.
check_srcs=$(awk '/name: "vekar-check"/ { m = 1 } m && /srcs: \[/ { s = 1; next } s && /\]/ { exit }
                  s { gsub(/[",[:space:]]/, ""); printf "tree/%s ", $0 }' tree/Android.bp)
[ -n "$check_srcs" ] || { echo "android_build: no srcs for vekar-check in Android.bp" >&2; exit 1; }
make ${MAKEFLAGS_ANDROID:--j4} CC="$cc ${target[*]}" \
  vekar-check_SRCS="$check_srcs" \
  vekar-check_CXXFLAGS="-Wall -Wextra -fno-exceptions -fno-rtti -Itree/base/include -Itree/include" \
  vekar-check_LDLIBS="-L$out -lvekar" \
  libvekar_soversion="$version" \
  libvekar_LDFLAGS="-L$out/android" \
  liblog_INCLUDES="-I$android_inc" \
  libcrypto_INCLUDES="-I$android_inc" \
  libcutils_INCLUDES="-I$android_inc -I$out/shim/include" \
  libdmabufheap_INCLUDES="-I$out/shim/include" \
  libvmmem_INCLUDES="-I$out/shim/include" \
  build
case "$arch" in x86_64) expect="x86-64" ;; arm64) expect="ARM aarch64" ;; armhf) expect="ARM, EABI5" ;; esac
for f in "$out/libvekar.so.$version" "$out/vekar-check"; do
  file -b "$f" | grep -q "$expect" || { echo "android_build: $f is no $expect file: $(file -b "$f")" >&2; exit 1; }
done
# What the device build imports from the C library is on the list of bionic's
# functions, as the host build's is (its fortified and stack-protector calls too).
"$root/tests/packaging/libc_imports_test.sh" "$root" "$out/libvekar.so.$version" "$out/vekar-check" |
  sed 's/^/android_build: /'
echo "android_build: $(ls "$out"/libvekar.so.* | head -1) built from Android.bp ($(file -b "$out/libvekar.so.$version" | cut -d, -f1-2))"
readelf -d "$out/libvekar.so.$version" | grep NEEDED
