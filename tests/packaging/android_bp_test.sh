#!/usr/bin/env bash
# The device build (Android.bp) builds what CMake builds: its srcs list equals
# the product's sources as CMake has them, and every directory it exports or
# includes exists and, together, the exported ones hold every public header.
#
#   android_bp_test.sh SOURCE_DIR CMAKE_SOURCES_FILE
#   (the file lists the product's sources, one absolute path a line)
set -euo pipefail
src=$1 cmake_list=$2
bp=$src/Android.bp

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vekar-bp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The quoted strings of one list property ("name: [ ... ]", on one line or
# many) of the module named $2 (default libvekar).
bp_list() {
  awk -v prop="$1" -v module="${2:-libvekar}" '
    /^[a-z_]+ *\{/ { name = "" }
    !inside && match($0, /^[ \t]*name:[ \t]*"[^"]*"/) { name = $0; sub(/^[^"]*"/, "", name); sub(/".*/, "", name) }
    !inside && name == module && $0 ~ "^[ \t]*" prop ":[ \t]*\\[" { inside = 1; sub("^[^[]*\\[", "") }
    inside {
      line = $0
      done = sub("\\].*", "", line)
      while (match(line, /"[^"]*"/)) { print substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) }
      if (done) inside = 0
    }' "$bp"
}

status=0
bp_list srcs | sort >"$tmp/bp"
# Headers CMake may list among a target's sources are no compilation units.
sed "s|^$src/||" "$cmake_list" | grep -v -e '^$' -e '[.]h$' | sort >"$tmp/cmake"
if ! diff -u --label CMake --label Android.bp "$tmp/cmake" "$tmp/bp" >"$tmp/diff"; then
  echo "android_bp_test: Android.bp's srcs differ from CMake's product sources (- CMake only, + Android.bp only):" >&2
  cat "$tmp/diff" >&2
  status=1
fi
[ -s "$tmp/bp" ] || { echo "android_bp_test: Android.bp has no srcs" >&2; status=1; }

# The bring-up checker's binary builds every source of its folder, and only those.
bp_list srcs vekar-check | sort >"$tmp/check-bp"
(cd "$src" && find tools/vekar-check -name '*.cc' | sort) >"$tmp/check-tree"
if ! diff -u --label tools/vekar-check --label Android.bp "$tmp/check-tree" "$tmp/check-bp" >"$tmp/diff"; then
  echo "android_bp_test: vekar-check's srcs differ from tools/vekar-check/*.cc (- tree only, + Android.bp only):" >&2
  cat "$tmp/diff" >&2
  status=1
fi

bp_list export_include_dirs >"$tmp/exported"
[ -s "$tmp/exported" ] || { echo "android_bp_test: Android.bp exports no include directory" >&2; status=1; }
for dir in $(cat "$tmp/exported") $(bp_list local_include_dirs); do
  [ -d "$src/$dir" ] || { echo "android_bp_test: include directory $dir does not exist" >&2; status=1; }
done
# Every public header lies under an exported directory.
while IFS= read -r h; do
  covered=0
  while IFS= read -r dir; do
    case "$h" in "${dir%/}"/*) covered=1 ;; esac
  done <"$tmp/exported"
  [ $covered -eq 1 ] || { echo "android_bp_test: public header $h is not under an exported directory" >&2; status=1; }
done < <(cd "$src" && find include -name '*.h' | sort)
[ $status -eq 0 ] && echo "android_bp_test: $(wc -l <"$tmp/bp") sources agree; exported: $(tr '\n' ' ' <"$tmp/exported")"
exit $status
