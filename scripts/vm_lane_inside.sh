#!/usr/bin/env bash
# The real-kernel lane's stages, run inside the VM by scripts/test_vm_lane.sh
# (never on a developer's host: vekar-emu run --cuse makes real device nodes).
#   scripts/vm_lane_inside.sh BUILD_DIR [I686_BUILD_DIR]
set -uo pipefail
build=$1
build32=${2:-}
[ -e /dev/cuse ] && [ "$(hostname)" = vekar-vm ] ||
  { echo "vm lane: not inside the test VM (scripts/test_vm_lane.sh runs this)" >&2; exit 1; }
emu=$build/tools/vekar-emu
states=$(mktemp -d)
status=0
lane_start=$(date +%s%N)
stage() {
  local what=$1 start rc
  shift
  echo "=== vm: $what"
  start=$(date +%s%N)
  "$@"
  rc=$?
  local ms=$(( ($(date +%s%N) - start) / 1000000 ))
  if [ $rc -eq 0 ]; then
    echo "=== vm: $what: ok (${ms} ms)"
  else
    echo "=== vm: $what: FAILED, status $rc (${ms} ms)"
    status=1
  fi
}
# A fresh state directory for each stage: each starts from the sample set.
run_cuse() {
  local name=$1
  shift
  "$emu" run --state "$states/$name" --cuse -- "$@"
}
show_nodes() {
  echo "LD_PRELOAD=${LD_PRELOAD:-(unset)}; /proc/self/maps of this shell names vekar_emu: $(grep -c vekar_emu /proc/$$/maps)"
  ls -l /dev/vekar /dev/sp_kernel /dev/tevo_utils /dev/dma_heap/system
  # A process under test says what it sees: the nodes' numbers, its
  # environment and mappings, and a buffer of the kernel's heap.
  "$1" --gtest_brief=1 --gtest_filter='Nodes.*:KernelDmaBuf.IsTheKernelHeapsWithItsOwnSync'
}
every_check=(--allow-restart --allow-load /vendor/firmware_mnt/image/sampleapp1.sig)
stage "the nodes through the kernel, no preload" run_cuse nodes bash -c "$(declare -f show_nodes); show_nodes $build/tests/kernel/test_kernel"
stage "vekar-check, every check (--allow-restart --allow-load)" run_cuse check "$build/tools/vekar-check" "${every_check[@]}"
stage "kernel tests (ctest -L kernel)" run_cuse kernel ctest --test-dir "$build" -L kernel --output-on-failure
stage "the demo's lifecycle" scripts/demo.sh --build-dir "$build" --cuse
if [ -n "$build32" ]; then
  stage "32-bit x86 vekar-check, every check, through the compat path" run_cuse check32 "$build32/tools/vekar-check" "${every_check[@]}"
  stage "32-bit x86 kernel tests, through the compat path" run_cuse kernel32 "$build32/tests/kernel/test_kernel" --gtest_brief=1
else
  echo "=== vm: 32-bit x86: skipped (no build)"
fi
# The suites that start their own sandboxes and hosts, each host serving the
# nodes through the kernel and nothing preloaded into the processes under
# test (VEKAR_TEST_CUSE, tests/support/run_command.h). One host at a time
# can hold the nodes' fixed device numbers: one test at a time. Left out,
# as they are about the preload itself: the tests that host the emulator in
# the test process for preloaded children (HostedEmulator), the forwarded
# system calls (cross_process.forwarded_syscalls), and a wait restarted
# under SA_RESTART, which FUSE cannot ask the kernel for.
preload_only='^(HostedEmulator\.|cross_process\.forwarded_syscalls$|SandboxProcesses\.ASignalInterruptsAForwardedWaitAndTheHostServesOn$)'
suites() {
  local rc=0
  VEKAR_TEST_CUSE=1 "$build/tests/test_cross_process" --gtest_filter=SandboxProcesses.TheProcessesReachTheHostAsTheModeSays |
    sed -n 's/^\(LD_PRELOAD=\|preload mapped\|\/dev\/\|joined: \)/  a process under test: &/p' || rc=1
  VEKAR_TEST_CUSE=1 ctest --test-dir "$build" -L '^(cross_process|tools)$' -E "$preload_only" -j1 --output-on-failure ||
    rc=1
  return $rc
}
stage "cross-process and tools suites through the nodes, no preload (ctest -L 'cross_process|tools', one at a time)" suites
echo "=== vm: lane $(( ($(date +%s%N) - lane_start) / 1000000 )) ms, status $status"
exit $status
