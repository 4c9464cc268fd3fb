#!/usr/bin/env bash
# Runs the demo against a build and checks its verdicts: exit status 0, the
# summary table with every step ok, and the closing line.
#   demo_test.sh SOURCE_DIR BUILD_DIR [LAUNCHER]   (a cross build's emulator)
set -uo pipefail
source_dir=$1 build_dir=$2 launcher=${3:-}
args=(--build-dir "$build_dir")
[ -n "$launcher" ] && args+=(--launcher "$launcher")
out=$("$source_dir/scripts/demo.sh" "${args[@]}" 2>&1)
rc=$?
printf '%s\n' "$out"
fail() { echo "demo test: $*" >&2; exit 1; }
[ "$rc" -eq 0 ] || fail "the demo exited with $rc"
steps=$(printf '%s\n' "$out" | grep -c '^\[[0-9]*/8\] ')
[ "$steps" -eq 8 ] || fail "expected 8 steps, saw $steps"
ok=$(printf '%s\n' "$out" | sed -n '/^Summary/,$p' | grep -c -E '^  [1-8] .* ok +[0-9]+ ms$')
[ "$ok" -eq 8 ] || fail "expected 8 steps ok in the summary, saw $ok"
printf '%s\n' "$out" | grep -q '^every step behaved as shown$' || fail "no closing verdict"
