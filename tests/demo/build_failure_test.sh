#!/usr/bin/env bash
# A demo whose build fails says so and shows the build's output on stderr,
# exit status 1; before that it asked the set-up for the demo's packages only
# and showed the build's progress: run on a copy of demo.sh beside a set-up
# that records its arguments and a build that fails with a known message.
set -uo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vekar-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/scripts"
cp "$source_dir/scripts/demo.sh" "$work/scripts/"
printf '#!/bin/sh\necho "$*" >"%s"\n' "$work/setup_args" >"$work/scripts/setup.sh"
printf '#!/bin/sh\necho "[1/4] Building CXX object a.o"\necho "[2/4] Building CXX object b.o"\necho "FAILED: src/x.cc.o"\necho "src/x.cc:1:1: error: the build broke here" >&2\nexit 1\n' \
  >"$work/scripts/build.sh"
chmod +x "$work/scripts/setup.sh" "$work/scripts/build.sh"
"$work/scripts/demo.sh" >"$work/out" 2>"$work/err"
rc=$?
fail() { echo "demo build-failure test: $*" >&2; echo "stdout:" >&2; cat "$work/out" >&2; echo "stderr:" >&2; cat "$work/err" >&2; exit 1; }
[ "$rc" -eq 1 ] || fail "exit status $rc, expected 1"
grep -q '^demo: the build failed (scripts/build.sh normal); its output:$' "$work/err" || fail "no failure line on stderr"
grep -q '^FAILED: src/x.cc.o$' "$work/err" || fail "the build's standard output is not shown"
grep -q 'error: the build broke here' "$work/err" || fail "the build's error output is not shown"
[ "$(cat "$work/setup_args")" = demo ] || fail "set-up asked for \"$(cat "$work/setup_args")\", not the demo's packages"
grep -q '^building: 20% (1 of 4 steps)$' "$work/out" || fail "no progress line for the first step"
grep -q '^building: 50% (2 of 4 steps)$' "$work/out" || fail "no progress line for the second step"
! grep -q 'Building CXX' "$work/out" || fail "the build's own lines reach stdout"
exit 0
