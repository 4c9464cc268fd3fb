#!/usr/bin/env bash
# Counts the system calls of forwarded commands that do not block, on the
# client's side and on the emulator host's, with strace: a peer process in a
# vekar-emu run sandbox makes N exchanges with the echo app (a send and a get
# each: two commands), once with N1 and once with N2, while strace follows it
# and the host; the difference of the counts, divided by the difference of the
# commands, leaves out what the process's start and its connections cost.
# Fails when a command costs either side more than LIMIT calls.
#   forwarded_syscalls.sh BUILD_DIR [LIMIT]
set -euo pipefail
build=$1
limit=${2:-4}
n1=200
n2=1200
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
peer=$build/tests/cross_process/peer/xproc_peer

"$build/tools/vekar-emu" run --state "$work/state" -- bash -c '
  set -euo pipefail
  peer=$1 out=$2
  shift 2
  host=$("$peer" host-pid)
  for n in "$@"; do
    strace -f -qq -c -o "$out/host.$n" -p "$host" &
    tracer=$!
    # Attached once the host shows a tracer.
    until grep -q "TracerPid:[[:space:]]*[1-9]" "/proc/$host/status"; do sleep 0.01; done
    strace -f -qq -c -o "$out/client.$n" "$peer" exchanges "$n" >/dev/null
    kill -INT "$tracer"
    wait "$tracer" || true
  done' forwarded_syscalls "$peer" "$work" "$n1" "$n2"

calls() { awk '$NF == "total" { print $4 }' "$1"; }  # % time, seconds, usecs/call, calls
status=0
for side in client host; do
  a=$(calls "$work/$side.$n1")
  b=$(calls "$work/$side.$n2")
  per=$(awk -v a="$a" -v b="$b" -v n=$(( 2 * (n2 - n1) )) 'BEGIN { printf "%.2f", (b - a) / n }')
  echo "$side: $per system calls per forwarded command ($a calls for $n1 exchanges, $b for $n2)"
  if awk -v p="$per" -v l="$limit" 'BEGIN { exit !(p > l) }'; then
    echo "forwarded_syscalls: the $side side makes more than $limit system calls per command" >&2
    status=1
  fi
done
exit $status
