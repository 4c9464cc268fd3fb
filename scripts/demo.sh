#!/usr/bin/env bash
# The lifecycle demo: what libvekar is for, step by step, against the emulated
# SP in a fresh state directory. Builds first (after installing what the
# normal build needs and is missing; the build's progress a line per tenth),
# then runs every step in one sandbox, so every vekarctl call talks
# to the same SP. Ends with a summary table; exits 1 if any step did not
# behave as shown.
#
#   scripts/demo.sh                     set up, build, run
#   scripts/demo.sh --build-dir DIR     run against an existing build (no set-up, no build)
#   scripts/demo.sh --keep              keep the state directory and the library's log
#   scripts/demo.sh --build-dir DIR --cuse
#                                       the nodes served through the kernel (CUSE), no
#                                       preload: only inside the test VM or on a board
#   scripts/demo.sh --build-dir DIR --launcher CMD
#                                       a cross build's programs run under CMD (its
#                                       qemu-user, e.g. qemu-aarch64-static)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=""
keep=0
launcher=""
run_flags=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
    --keep) keep=1; shift ;;
    --cuse) run_flags+=(--cuse); shift ;;
    --launcher) launcher=${2:?--launcher needs a command}; shift 2 ;;
    -h|--help) sed -n '2,17s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "usage: scripts/demo.sh [--build-dir DIR [--launcher CMD] [--cuse]] [--keep]" >&2; exit 2 ;;
  esac
done
# The build's progress, a line at each tenth of ninja's steps; its own output
# only when it fails: then it is the answer.
show_progress() {
  local line shown=-1 total=0 tenth
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] && [ "${BASH_REMATCH[1]}" -gt 0 ]; then
      # A regenerated build starts counting again.
      [ "${BASH_REMATCH[2]}" = "$total" ] || { total=${BASH_REMATCH[2]}; shown=-1; }
      tenth=$((BASH_REMATCH[1] * 10 / BASH_REMATCH[2]))
      if [ "$tenth" -gt "$shown" ]; then
        echo "building: $((tenth * 10))% (${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps)"
        shown=$tenth
      fi
    elif [ "$line" = "ninja: no work to do." ]; then
      echo "building: up to date"
    fi
  done
}
if [ -z "$build_dir" ]; then
  echo "setting up: the normal build's packages (scripts/setup.sh demo) ..."
  scripts/setup.sh demo
  echo "building (scripts/build.sh normal: configure, then compile and link) ..."
  build_log=$(mktemp "${TMPDIR:-/tmp}/vekar-demo-build.XXXXXX")
  if ! NINJA_STATUS='[%f/%t] ' scripts/build.sh normal 2>&1 | tee "$build_log" | show_progress; then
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
export DEMO_LAUNCHER=$launcher
# Under a launcher the steps (a host shell) start through the build's
# vekar_host_exec: the emulator library vekar-emu preloads is the target's,
# which the host's loader would refuse with a warning; the helper keeps it
# for the target programs the steps start.
steps=("$PWD/scripts/demo_steps.sh")
if [ -n "$launcher" ]; then
  [ -x "$build_dir/tests/support/host_exec/vekar_host_exec" ] ||
    { echo "demo: $build_dir/tests/support/host_exec/vekar_host_exec is missing: a cross build with its tests" >&2; exit 2; }
  steps=($launcher "$build_dir/tests/support/host_exec/vekar_host_exec" "${steps[@]}")
fi
status=0
$launcher "$build_dir/tools/vekar-emu" run --state "$state" ${run_flags[@]+"${run_flags[@]}"} -- "${steps[@]}" || status=$?
[ "$keep" = 1 ] && echo "state directory and library log kept in $state"
exit $status
