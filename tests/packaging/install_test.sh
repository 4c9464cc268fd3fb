#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a C project would:
#   - the prefix holds exactly the library, its public headers, the three tools,
#     the private libraries, the package files, the man pages and the
#     documentation (with the API reference when the build made it), and
#     nothing refers back to the build tree;
#   - every installed header compiles by itself, as C and as C++, with only
#     the prefix's include directory;
#   - a C program builds against it through find_package(vekar) and through
#     pkg-config, and each runs under the installed vekar-emu: link state and
#     one exchange with the echo app.
#
# A cross build gives its compilers' target, its toolchain file and the
# emulator that runs its programs (qemu-user; no binfmt handler is
# registered): the consumers are built for the target and every installed
# program starts through the emulator.
#
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR VERSION CC CXX [TOOLCHAIN_FILE [--target=TRIPLE] LAUNCHER...]
set -euo pipefail
build=$1 src=$2 libdir=$3 version=$4 cc=$5 cxx=$6
shift 6
cc_flags=() cmake_cross=() launcher=()
if [ $# -gt 0 ]; then
  cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$1")
  shift
  case "${1:-}" in --target=*) cc_flags=("$1"); shift ;; esac
  launcher=("$@")
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vekar-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
log=$tmp/log

fail() {
  echo "install_test: $*" >&2
  [ -s "$log" ] && sed 's/^/  | /' "$log" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$log" 2>&1 || fail "cmake --install failed"

# ---- What is installed ----
expected=$tmp/expected actual=$tmp/actual
{
  printf '%s\n' bin/vekarctl bin/vekar-emu bin/vekar-check \
    "$libdir/libvekar.so" "$libdir/libvekar.so.${version%%.*}" "$libdir/libvekar.so.$version" \
    "$libdir/vekar/libvekar_platform.so" "$libdir/vekar/libvekar_emu_preload.so" \
    "$libdir/cmake/vekar/vekarConfig.cmake" "$libdir/cmake/vekar/vekarConfigVersion.cmake" \
    "$libdir/cmake/vekar/vekarTargets.cmake" "$libdir/cmake/vekar/vekarTargets-CONFIG.cmake" \
    "$libdir/pkgconfig/vekar.pc" \
    share/man/man1/vekarctl.1 share/man/man1/vekar-emu.1 share/man/man1/vekar-check.1 \
    share/man/man3/libvekar.3 \
    share/doc/vekar/emulator.md
  (cd "$src" && find include -name '*.h')
  # The API reference, when the build made it (doxygen found).
  if [ -d "$build/docs/html" ]; then
    (cd "$build/docs" && find html ! -type d | sed 's|^|share/doc/vekar/|')
  fi
} | sort >"$expected"
(cd "$prefix" && find . ! -type d | sed 's|^\./||; s|vekarTargets-[a-z]*\.cmake$|vekarTargets-CONFIG.cmake|') |
  sort >"$actual"
if ! diff -u "$expected" "$actual" >"$log"; then
  fail "the prefix does not hold exactly the expected files (- expected, + installed)"
fi
[ "$(readlink "$prefix/$libdir/libvekar.so")" = "libvekar.so.${version%%.*}" ] ||
  fail "libvekar.so does not point at libvekar.so.${version%%.*}"

for f in bin/vekarctl bin/vekar-emu bin/vekar-check "$libdir/libvekar.so.$version" "$libdir/vekar/libvekar_platform.so" \
    "$libdir/vekar/libvekar_emu_preload.so"; do
  readelf -d "$prefix/$f" >"$log"
  if grep -E '\((RPATH|RUNPATH)\)' "$log" | grep -v '\[\$ORIGIN[^]:]*\]' >/dev/null; then
    fail "$f has a search path that is not relative to itself"
  fi
done
readelf -d "$prefix/$libdir/libvekar.so.$version" >"$log"
grep -q "Library soname: \[libvekar.so.${version%%.*}\]" "$log" || fail "libvekar.so has the wrong SONAME"

# ---- Every installed header stands by itself ----
while IFS= read -r h; do
  name=${h#include/}
  printf '#include <%s>\n' "$name" >"$tmp/h.c"
  "$cc" "${cc_flags[@]}" -std=c11 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" "$tmp/h.c" >"$log" 2>&1 ||
    fail "$name does not compile by itself as C"
  "$cxx" "${cc_flags[@]}" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -x c++ "$tmp/h.c" \
    >"$log" 2>&1 ||
    fail "$name does not compile by itself as C++"
done < <(cd "$prefix" && find include -name '*.h' | sort)

# ---- A consumer through the CMake package ----
consumer=$src/tests/packaging/consumer
cmake_args=(-DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON
            -DCMAKE_C_COMPILER="$cc" "${cmake_cross[@]}")
cmake -S "$consumer" -B "$tmp/cmake-build" "${cmake_args[@]}" >"$log" 2>&1 ||
  fail "the consumer project does not configure against the prefix"
cmake --build "$tmp/cmake-build" >"$log" 2>&1 || fail "the consumer project does not build"
# The package refuses a version of another major number.
if cmake -S "$consumer" -B "$tmp/cmake-v2" "${cmake_args[@]}" -DVEKAR_WANTED_VERSION=2 >"$log" 2>&1; then
  fail "find_package(vekar 2) accepted version $version"
fi
grep -q "$version" "$log" || fail "find_package(vekar 2) failed without naming the version found"

# ---- A consumer through pkg-config ----
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
got=$(pkg-config --modversion vekar) || fail "pkg-config does not find vekar"
[ "$got" = "$version" ] || fail "pkg-config gives version '$got', not $version"
# shellcheck disable=SC2046  # the flags are words
"$cc" "${cc_flags[@]}" -std=c11 -Wall -Wextra -Werror "$consumer/consumer.c" -o "$tmp/pc-consumer" \
  $(pkg-config --cflags --libs vekar) >"$log" 2>&1 || fail "cc with pkg-config's flags does not build the consumer"

# ---- Both run from the prefix under the installed vekar-emu ----
want=$'link up\necho hello from an installed libvekar'
# The CMake-built program finds the library by its own search path; the other
# is told where the prefix's libraries are, as for any prefix outside the
# loader's default directories.
n=0
for prog in "$tmp/cmake-build/consumer" "$tmp/pc-consumer"; do
  n=$((n + 1))
  env=()
  [ $n -eq 2 ] && env=(LD_LIBRARY_PATH="$prefix/$libdir")
  # What ldd shows, from the program's own loader (which runs under the
  # emulator too).
  env "${env[@]}" LD_TRACE_LOADED_OBJECTS=1 "${launcher[@]}" "$prog" >"$log" 2>&1
  grep -q "libvekar.so.${version%%.*} => $prefix/$libdir/libvekar.so" "$log" ||
    fail "$prog does not load the installed libvekar.so"
  grep -q "libvekar_platform.so => $prefix/$libdir/vekar/libvekar_platform.so" "$log" ||
    fail "the installed libvekar.so does not find its platform libraries"
  out=$(env "${env[@]}" "${launcher[@]}" "$prefix/bin/vekar-emu" run --state "$tmp/state$n" -- \
          "${launcher[@]}" "$prog" 2>"$log") ||
    fail "$prog failed under the installed vekar-emu"
  [ "$out" = "$want" ] || fail "$prog printed '$out'"
done
"${launcher[@]}" "$prefix/bin/vekar-emu" run --state "$tmp/state1" -- "${launcher[@]}" "$prefix/bin/vekarctl" link \
  >"$log" 2>&1 ||
  fail "the installed vekarctl does not run under the installed vekar-emu"
# The bring-up checker needs the library alone, and passes against the emulator.
readelf -d "$prefix/bin/vekar-check" >"$log"
grep -q "Shared library: \[libvekar.so.${version%%.*}\]" "$log" || fail "vekar-check does not link libvekar.so"
if grep -E 'Shared library: \[libvekar_(emu|platform)' "$log" >/dev/null; then
  fail "vekar-check links the emulator or the platform stand-ins itself"
fi
"${launcher[@]}" "$prefix/bin/vekar-emu" run --state "$tmp/state1" -- "${launcher[@]}" "$prefix/bin/vekar-check" \
  >"$log" 2>&1 ||
  fail "the installed vekar-check does not pass under the installed vekar-emu"
echo "install_test: installed, built both ways and ran from $prefix"
