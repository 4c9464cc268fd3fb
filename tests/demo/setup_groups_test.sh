#!/usr/bin/env bash
# scripts/setup.sh gives each command its own packages: the demo only the
# normal build's, the test command every group; no command lists a package
# that removes the ARM cross compilers; an unknown name is a usage error.
set -uo pipefail
setup=$1/scripts/setup.sh
fail() { echo "setup groups test: $*" >&2; exit 1; }
demo=$("$setup" --print demo) || fail "--print demo failed"
all=$("$setup" --print test) || fail "--print test failed"
for p in cmake ninja-build g++ libssl-dev libgtest-dev libbenchmark-dev; do
  grep -qx "$p" <<<"$demo" || fail "the demo does not get $p"
done
for p in qemu-user-static g++-aarch64-linux-gnu android-libboringssl-dev libc6:armhf doxygen clang; do
  ! grep -qx "$p" <<<"$demo" || fail "the demo gets $p, which only the tests need"
  grep -qx "$p" <<<"$all" || fail "the test command does not get $p"
done
while read -r p; do
  grep -qx "$p" <<<"$all" || fail "the test command lacks the demo's $p"
done <<<"$demo"
! grep -E -x 'g(cc|\+\+)(-12)?-multilib|libc6-dev-i386|android-libboringssl-dev:(arm64|armhf)' <<<"$all" ||
  fail "a package that removes others is listed"
"$setup" --print no-such-command >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown name is not a usage error"
exit 0
