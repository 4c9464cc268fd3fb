#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/, replays every kept regression
# input, then fuzzes each target for FUZZ_SECONDS (default 60) from its seed
# corpus (made by the image builders) and its regression corpus.
# Exits non-zero on any finding; the input is left in build-fuzz/artifacts/.
# Keep a fixed finding's input in fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-fuzz
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++}
mkdir -p "$out/obj" "$out/artifacts"

common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -I"$root/include" -I"$root/src" -I"$root/platform/include")
san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
product=(-fno-exceptions -fno-rtti -Wall -Wextra -Werror)

# Objects shared by the targets: the code under test and the host system log.
lib_sources=(src/services/elf_image.cc src/iar/hash_helpers.cc platform/log/log.cc)
objs=()
for src in "${lib_sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  flags=("${common[@]}" "${san[@]}" -fsanitize=fuzzer-no-link)
  case "$src" in src/*) flags+=("${product[@]}") ;; esac
  "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  objs+=("$obj")
done

# Seed corpora from the image builders.
"$cxx" "${common[@]}" -I"$root/images" fuzz/make_seeds.cc images/image_builder.cc \
  -lcrypto -o "$out/make_seeds"
rm -rf "$out/seeds"
"$out/make_seeds" "$out/seeds"

export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in elf_segment elf_size; do
  bin="$out/${target}_fuzz"
  "$cxx" "${common[@]}" "${san[@]}" -fsanitize=fuzzer "fuzz/${target}_fuzz.cc" "${objs[@]}" -lcrypto \
    -lpthread -o "$bin"
  regress="fuzz/regressions/$target"
  mkdir -p "$out/corpus/$target" "$out/artifacts/$target" "$regress"
  echo "fuzz: $target: replaying the regression corpus"
  shopt -s nullglob
  kept=("$regress"/*)
  shopt -u nullglob
  if [ ${#kept[@]} -gt 0 ] && ! "$bin" -runs=0 "${kept[@]}" >"$out/$target.replay.log" 2>&1; then
    echo "fuzz: $target: a kept regression input fails again; see $out/$target.replay.log" >&2
    status=1
    continue
  fi
  echo "fuzz: $target: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$out/artifacts/$target/" "$out/corpus/$target" "$out/seeds/$target" "$regress" \
       >"$out/$target.log" 2>&1; then
    echo "fuzz: $target: FINDING; input in $out/artifacts/$target/, log $out/$target.log" >&2
    tail -n 40 "$out/$target.log" >&2
    status=1
  else
    grep -E "stat::number_of_executed_units|cov:" "$out/$target.log" | tail -n 2 || true
  fi
done
exit $status
