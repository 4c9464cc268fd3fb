#!/usr/bin/env bash
# The C library functions a built library or program imports are all on the
# list of bionic's functions (cmake/libc_imports.txt), and the list's highest
# API level is the minimum Android.bp and the README state.
#
#   libc_imports_test.sh SOURCE_DIR FILE...     (FILE: libvekar.so, vekar-check, ...)
#
# The imports are the undefined symbols the host's C library versions
# (name@GLIBC_...): the platform's own libraries (log, crypto, properties)
# and the C++ runtime are not the C library's.
set -euo pipefail
src=$1
shift
list=$src/cmake/libc_imports.txt
status=0

declare -A level
while IFS=$'\t' read -r name lvl _; do
  case "$name" in ''|'#'*) continue ;; esac
  level[$name]=$lvl
done <"$list"

for file in "$@"; do
  [ -e "$file" ] || { echo "libc_imports_test: $file missing" >&2; status=1; continue; }
  # "U name@GLIBC_2.x" (or @@): strong imports only; weak ones are the
  # toolchain's optional hooks (__gmon_start__, __cxa_finalize).
  while read -r name; do
    case "$name" in __errno_location) name=__errno ;; __getauxval) name=getauxval ;; esac
    # A 32-bit build with 64-bit file offsets calls glibc's large-file names
    # (open64, fstat64, mmap64): the listed function with a 64-bit offset.
    case "$name" in *64) [ -n "${level[${name%64}]:-}" ] && name=${name%64} ;; esac
    if [ -z "${level[$name]:-}" ]; then
      echo "libc_imports_test: $(basename "$file") imports $name, which $list does not list:" \
           "check when bionic has it (or that it has it at all) and add it, or do without it" >&2
      status=1
    fi
  done < <(nm -D --undefined-only "$file" | awk '$1 == "U" && $2 ~ /@GLIBC_/ { sub(/@.*/, "", $2); print $2 }' | sort -u)
done

# The stated minimum is the list's highest level.
max=$(awk -F'\t' '!/^#/ && $2 ~ /^[0-9]+$/ && $2 > m { m = $2 } END { print m + 0 }' "$list")
mapfile -t bp < <(sed -n 's/^ *min_sdk_version: *"\([^"]*\)".*/\1/p' "$src/Android.bp")
[ ${#bp[@]} -gt 0 ] || { echo "libc_imports_test: Android.bp states no min_sdk_version" >&2; status=1; }
for v in "${bp[@]}"; do
  [ "$v" = "$max" ] || {
    echo "libc_imports_test: Android.bp's min_sdk_version is $v, the list's highest level $max" >&2
    status=1
  }
done
if ! grep -q "API level $max and up" "$src/README.md"; then
  echo "libc_imports_test: the README does not state the minimum (\"API level $max and up\")" >&2
  status=1
fi
[ $status -eq 0 ] && echo "libc_imports_test: $# files import only listed functions; minimum API level $max"
exit $status
