#!/usr/bin/env bash
# The lifecycle demo: what libvekar is for, step by step, against the emulated
# SP in a fresh state directory. Builds first (after installing what is
# missing), then runs every step in one sandbox, so every vekarctl call talks
# to the same SP. Ends with a summary table; exits 1 if any step did not
# behave as shown.
#
#   scripts/demo.sh                     set up, build, run
#   scripts/demo.sh --build-dir DIR     run against an existing build (no set-up, no build)
#   scripts/demo.sh --keep              keep the state directory and the library's log
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "usage: scripts/demo.sh [--build-dir DIR] [--keep]" >&2; exit 2 ;;
  esac
done
if [ -z "$build_dir" ]; then
  scripts/setup.sh
  echo "building (scripts/build.sh normal) ..."
  # The build's own output only when it fails: then it is the answer.
  build_log=$(mktemp "${TMPDIR:-/tmp}/vekar-demo-build.XXXXXX")
  if ! scripts/build.sh normal >"$build_log" 2>&1; then
    echo "demo: the build failed (scripts/build.sh normal); its output:" >&2
    cat "$build_log" >&2
    rm -f "$build_log"
    exit 1
  fi
  rm -f "$build_log"
  build_dir=build
fi
build_dir=$(cd "$build_dir" && pwd)
for tool in tools/vekar-emu tools/vekarctl; do
  [ -x "$build_dir/$tool" ] || { echo "demo: $build_dir/$tool is missing: build first" >&2; exit 2; }
done
# A state directory that does not exist yet: vekar-emu fills it with the sample
# firmware set.
work=$(mktemp -d "${TMPDIR:-/tmp}/vekar-demo.XXXXXX")
state=$work/state
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT
export DEMO_STATE=$state DEMO_VEKAR_EMU=$build_dir/tools/vekar-emu DEMO_VEKARCTL=$build_dir/tools/vekarctl
status=0
"$build_dir/tools/vekar-emu" run --state "$state" -- "$PWD/scripts/demo_steps.sh" || status=$?
[ "$keep" = 1 ] && echo "state directory and library log kept in $state"
exit $status
