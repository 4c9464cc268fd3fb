#!/usr/bin/env bash
# Counts the system calls of forwarded commands that do not block, on the
# client's side and on the emulator host's, with strace: a peer process in a
# vekar-emu run sandbox makes N exchanges with the echo app (a send and a get
# each: two commands), once with N1 and once with N2, while strace follows it
# and the host; the difference of the counts, divided by the difference of the
# commands, leaves out what the process's start and its connections cost.
# Fails when a command costs either side more than LIMIT calls.
#
# A cross build's programs run under its emulator (LAUNCHER, qemu-user), and
# strace then counts the emulator's host calls: qemu-user makes each of the
# target's calls here (sendmsg, recvmsg, fstat) as one host call, and what it
# adds of its own (its start, the translation of new code) does not grow with
# the number of exchanges, so the difference leaves it out as it leaves out
# the process's start. A call it added per command would count against the
# limit, never hide one.
#   forwarded_syscalls.sh BUILD_DIR [LIMIT [LAUNCHER...]]
set -euo pipefail
build=$1
limit=${2:-4}
shift $(($# < 2 ? $# : 2))
launcher=("$@")
n1=200
n2=1200
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
peer=$build/tests/cross_process/peer/xproc_peer

# The shell, a host program, starts through the cross build's helper, which
# leaves the target's emulator library to the target programs.
shell=(bash)
[ ${#launcher[@]} -gt 0 ] && shell=("${launcher[@]}" "$build/tests/support/host_exec/vekar_host_exec" bash)
PEER_LAUNCHER="${launcher[*]}" "${launcher[@]}" "$build/tools/vekar-emu" run --state "$work/state" -- "${shell[@]}" -c '
  set -euo pipefail
  peer=$1 out=$2
  shift 2
  # The peer, through the launcher the words of $PEER_LAUNCHER give.
  peer() { $PEER_LAUNCHER "$peer" "$@"; }
  host=$(peer host-pid)
  for n in "$@"; do
    strace -f -qq -c -o "$out/host.$n" -p "$host" &
    tracer=$!
    # Attached once the host shows a tracer.
    until grep -q "TracerPid:[[:space:]]*[1-9]" "/proc/$host/status"; do sleep 0.01; done
    strace -f -qq -c -o "$out/client.$n" $PEER_LAUNCHER "$peer" exchanges "$n" >/dev/null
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
