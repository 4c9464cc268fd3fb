#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, if missing.
# The armhf cross packages give the ELF tests real 32-bit ARM libraries and
# scripts/check32.sh the target C and C++ libraries. doxygen builds the API
# reference; groff and mandoc lint the man pages; strace counts the system
# calls of forwarded commands.
set -euo pipefail
pkgs=(build-essential cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev
      libbenchmark-dev libssl-dev binutils pkg-config libc6-armhf-cross g++-arm-linux-gnueabihf
      doxygen groff-base mandoc strace)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
