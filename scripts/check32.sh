#!/usr/bin/env bash
# Compiles the product (src/ and every public header) for a 32-bit target,
# 32-bit little-endian ARM with hard float, with -Wshorten-64-to-32 and
# -Werror, so that a size that fits on 64-bit but not on 32-bit is an error
# here. Compile only: nothing is linked or run.
#
# The target's C and C++ libraries come from Debian's armhf cross packages
# (scripts/setup.sh installs g++-arm-linux-gnueabihf). The product uses only
# OpenSSL's declarations (libcrypto's SHA-256), which are the same on every
# target except for one generated header, openssl/configuration.h, kept in
# the host's multiarch directory: the check takes the host's headers from
# /usr/include after the target's own, and a copy of the host's
# configuration.h with the word size set for a 32-bit target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cxx=${CHECK32_CXX:-clang++}
cc=${CHECK32_CC:-clang}
target=${CHECK32_TARGET:-arm-linux-gnueabihf}
out=$root/build-check32
rm -rf "$out"
mkdir -p "$out/include/openssl" "$out/obj"

# The host's generated OpenSSL headers (opensslconf.h, configuration.h).
host_multiarch=$(gcc -print-multiarch 2>/dev/null || true)
host_conf=/usr/include/$host_multiarch/openssl
[ -f "$host_conf/configuration.h" ] || host_conf=/usr/include/openssl
if [ ! -f "$host_conf/configuration.h" ]; then
  echo "check32: OpenSSL's configuration.h not found (scripts/setup.sh installs libssl-dev)" >&2
  exit 1
fi
[ -f "$host_conf/opensslconf.h" ] && cp "$host_conf/opensslconf.h" "$out/include/openssl/"
sed -e '/^ *# *\(define\|undef\) *\(SIXTY_FOUR_BIT_LONG\|SIXTY_FOUR_BIT\|THIRTY_TWO_BIT\)\b/d' \
  "$host_conf/configuration.h" >"$out/include/openssl/configuration.h"
cat >>"$out/include/openssl/configuration.h" <<'EOT'
/* check32: the word size of a 32-bit target */
#ifndef THIRTY_TWO_BIT
# define THIRTY_TWO_BIT
#endif
EOT

common=(--target="$target" -Wall -Wextra -Werror -Wformat=2 -Wshorten-64-to-32
        -I"$root/include" -I"$root/src" -I"$root/platform/include"
        -isystem "$out/include" -idirafter /usr/include)
cxxflags=(-std=c++20 -fno-exceptions -fno-rtti "${common[@]}")

# One job per source file and per public header (each header alone, as C and
# as C++, so that it stands by itself for both kinds of caller).
jobs=()
while IFS= read -r src; do
  jobs+=("$cxx ${cxxflags[*]} -c $src -o $out/obj/$(echo "$src" | tr / _).o")
done < <(find src -name '*.cc' | sort)
while IFS= read -r hdr; do
  name=${hdr#include/}
  stem=$out/obj/$(echo "$name" | tr / _)
  printf '#include <%s>\n' "$name" >"$stem.c"
  printf '#include <%s>\n' "$name" >"$stem.cc"
  jobs+=("$cc -std=c11 ${common[*]} -c $stem.c -o $stem.c.o")
  jobs+=("$cxx ${cxxflags[*]} -c $stem.cc -o $stem.cc.o")
done < <(find include -name '*.h' | sort)

status=0
printf '%s\n' "${jobs[@]}" | xargs -P "$(nproc)" -I{} sh -c '{}' || status=1
if [ $status -ne 0 ]; then
  echo "check32: the product does not compile cleanly for $target" >&2
else
  echo "check32: ${#jobs[@]} compilations for $target clean"
fi
exit $status
