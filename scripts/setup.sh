#!/usr/bin/env bash
# Installs, on a Debian machine, the packages a command needs, if missing:
#
#   scripts/setup.sh [--print] [NAME...]    NAME: a command or a group below
#                                           (none: test, everything)
#   --print     list the packages NAME needs, one a line; install nothing
#   --list      list the commands and groups
#
# The packages are kept in named groups (group_NAME, with the foreign
# architectures a group's ":ARCH" packages need in arches_NAME); a command is
# the list of groups it runs (command_NAME). A new group is an array here and
# its name in the commands that need it.
#
# Never listed here, and refused if an install would pull them in: the
# multilib packages (gcc-multilib, g++-12-multilib, gcc-12-multilib,
# libc6-dev-i386), which remove the ARM cross compilers, and a foreign
# architecture's android-libboringssl-dev, which removes the machine's own.
# An install that would remove any package is refused too.
set -euo pipefail

# The normal build (scripts/build.sh normal): the library, the emulator, the
# tools, their tests and the benchmarks.
group_build=(build-essential cmake ninja-build g++ pkg-config make libssl-dev
             libgtest-dev libgmock-dev libbenchmark-dev)
# What the normal build's suite runs beside it: the ELF tests' real 32-bit ARM
# libraries, the man pages' linters, strace (system calls of forwarded
# commands), file, doxygen for the API reference, and python3 for the tests
# that read the reference's HTML and the trace files.
group_suite=(binutils file dpkg-dev libc6-armhf-cross groff-base mandoc strace doxygen python3)
# The clang build and the fuzz targets.
group_clang=(clang libclang-rt-dev)
# The libc++ lanes (scripts/test_libcxx.sh): clang 14 and 19 and LLVM's
# libc++ 19; libc++ 14 cannot be installed beside 19, the lane downloads and
# unpacks it in its build directory.
group_libcxx=(clang-14 clang-19 libc++-19-dev libc++abi-19-dev)
# The device build (scripts/android_build.sh): mini-soong, bpfmt, and Debian's
# builds of Android's liblog, libcutils and BoringSSL.
group_device=(mini-soong blueprint-tools android-liblog-dev android-libcutils-dev
              android-libboringssl-dev)
# The device build for arm64 and armhf (scripts/android_build.sh ARCH): the
# target's liblog and libcutils, and BoringSSL's runtime package only (its
# -dev package is not co-installable; the headers are the machine's own).
group_device_arm=()
arches_device_arm=(arm64 armhf)
for arch in "${arches_device_arm[@]}"; do
  group_device_arm+=("android-liblog-dev:$arch" "android-libcutils-dev:$arch" "android-libboringssl:$arch")
done
# The ARM builds (scripts/test_arm.sh, scripts/test_mixed_word.sh): the cross
# compilers, qemu-user and the target's own libraries.
group_arm=(qemu-user-static g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
arches_arm=(arm64 armhf)
for arch in "${arches_arm[@]}"; do
  group_arm+=("libc6:$arch" "libstdc++6:$arch" "libssl-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch")
done

# The real-kernel VM lane (scripts/test_vm.sh, scripts/test_vm_lane.sh): the
# VM, its kernel and initramfs tools, libfuse3 for the host's CUSE front end.
group_vm=(qemu-system-x86 linux-image-6.12-amd64 busybox-static cpio xz-utils libfuse3-dev fuse3)
# The 32-bit x86 build run in the VM (clang --target=i686-linux-gnu): the i386
# architecture's C and C++ libraries and OpenSSL, never the multilib packages.
group_i386=(libc6-dev:i386 libstdc++-12-dev:i386 libgcc-12-dev:i386 libssl-dev:i386)
arches_i386=(i386)

command_demo=(build)
command_build=(build suite)
command_android=(build suite clang device device_arm)
command_arm=(build suite clang arm)
command_vm=(build vm i386)
command_libcxx=(build suite libcxx)
command_test=(build suite clang libcxx device arm device_arm vm i386)

refused=(gcc-multilib g++-multilib gcc-12-multilib g++-12-multilib libc6-dev-i386
         android-libboringssl-dev:arm64 android-libboringssl-dev:armhf)

groups_and_commands() {
  local kind=$1
  compgen -A variable | sed -n "s/^${kind}_//p" | tr '\n' ' '
}
usage() {
  echo "usage: scripts/setup.sh [--print] [NAME...]" >&2
  echo "  commands: $(groups_and_commands command)" >&2
  echo "  groups:   $(groups_and_commands group)" >&2
  exit 2
}

print_only=0
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --print) print_only=1 ;;
    --list) echo "commands: $(groups_and_commands command)"; echo "groups: $(groups_and_commands group)"; exit 0 ;;
    -h|--help) sed -n '2,18s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "setup: unknown option $1" >&2; usage ;;
    *) names+=("$1") ;;
  esac
  shift
done
[ ${#names[@]} -gt 0 ] || names=(test)

# The groups the names stand for, each once, in order.
groups=()
add_group() {
  local g
  for g in "${groups[@]}"; do [ "$g" = "$1" ] && return 0; done
  groups+=("$1")
}
for name in "${names[@]}"; do
  if declare -p "command_$name" >/dev/null 2>&1; then
    declare -n cmd="command_$name"
    for g in "${cmd[@]}"; do add_group "$g"; done
    unset -n cmd
  elif declare -p "group_$name" >/dev/null 2>&1; then
    add_group "$name"
  else
    echo "setup: no command or group named \"$name\"" >&2
    usage
  fi
done

pkgs=()
arches=()
for g in "${groups[@]}"; do
  declare -n list="group_$g"
  pkgs+=("${list[@]}")
  unset -n list
  if declare -p "arches_$g" >/dev/null 2>&1; then
    declare -n a="arches_$g"
    arches+=("${a[@]}")
    unset -n a
  fi
done
for p in "${pkgs[@]}"; do
  for r in "${refused[@]}"; do
    [ "$p" != "$r" ] || { echo "setup: $p is never installed here (see scripts/setup.sh)" >&2; exit 1; }
  done
done

if [ $print_only = 1 ]; then
  printf '%s\n' "${pkgs[@]}"
  exit 0
fi

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
added=0
for arch in "${arches[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "setup: adding the $arch architecture to dpkg"
    $sudo_cmd dpkg --add-architecture "$arch"
    added=1
  fi
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: ${names[*]}: every package is installed"
  exit 0
fi
$sudo_cmd apt-get update -qq
# A dry run first: nothing is installed when the install would remove a
# package or bring in one of the refused ones.
plan=$(DEBIAN_FRONTEND=noninteractive apt-get install -s "${missing[@]}")
if removed=$(printf '%s\n' "$plan" | grep '^Remv '); then
  echo "setup: installing ${missing[*]} would remove packages; nothing installed:" >&2
  printf '%s\n' "$removed" >&2
  exit 1
fi
for r in "${refused[@]}"; do
  case "$r" in *:*) pattern="^Inst $r " ;; *) pattern="^Inst $r[ :]" ;; esac
  if printf '%s\n' "$plan" | grep -q "$pattern"; then
    echo "setup: installing ${missing[*]} would bring in $r; nothing installed" >&2
    exit 1
  fi
done
echo "setup: ${names[*]}: installing ${missing[*]}"
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
