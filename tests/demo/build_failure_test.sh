#!/usr/bin/env bash
# A demo whose build fails says so and shows the build's output on stderr,
# exit status 1: run on a copy of demo.sh beside a set-up that does nothing
# and a build that fails with a known message.
set -uo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vekar-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/scripts"
cp "$source_dir/scripts/demo.sh" "$work/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/setup.sh"
printf '#!/bin/sh\necho "FAILED: src/x.cc.o"\necho "src/x.cc:1:1: error: the build broke here" >&2\nexit 1\n' \
  >"$work/scripts/build.sh"
chmod +x "$work/scripts/setup.sh" "$work/scripts/build.sh"
"$work/scripts/demo.sh" >"$work/out" 2>"$work/err"
rc=$?
fail() { echo "demo build-failure test: $*" >&2; echo "stdout:" >&2; cat "$work/out" >&2; echo "stderr:" >&2; cat "$work/err" >&2; exit 1; }
[ "$rc" -eq 1 ] || fail "exit status $rc, expected 1"
grep -q '^demo: the build failed (scripts/build.sh normal); its output:$' "$work/err" || fail "no failure line on stderr"
grep -q '^FAILED: src/x.cc.o$' "$work/err" || fail "the build's standard output is not shown"
grep -q 'error: the build broke here' "$work/err" || fail "the build's error output is not shown"
exit 0
