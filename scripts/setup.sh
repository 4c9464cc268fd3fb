#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, if missing,
# by package name. The armhf cross packages give the ELF tests real 32-bit ARM
# libraries. doxygen builds the API reference; groff and mandoc lint the man
# pages; strace counts the system calls of forwarded commands. The device
# build (scripts/android_build.sh) takes mini-soong, blueprint-tools (bpfmt)
# and Debian's builds of Android's liblog, libcutils and BoringSSL. The ARM builds (scripts/test_arm.sh) take the cross
# compilers, qemu-user and, from the arm64 and armhf architectures added to
# dpkg, the target's own libraries.
set -euo pipefail
pkgs=(build-essential cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev
      libbenchmark-dev libssl-dev binutils pkg-config file make dpkg-dev libc6-armhf-cross
      doxygen groff-base mandoc strace
      mini-soong blueprint-tools android-liblog-dev android-libcutils-dev android-libboringssl-dev
      qemu-user-static g++-aarch64-linux-gnu g++-arm-linux-gnueabihf)
foreign=(arm64 armhf)
for arch in "${foreign[@]}"; do
  pkgs+=("libc6:$arch" "libstdc++6:$arch" "libssl-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch")
done
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
added=0
for arch in "${foreign[@]}"; do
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
if [ ${#missing[@]} -gt 0 ] || [ $added -eq 1 ]; then
  $sudo_cmd apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
