#!/usr/bin/env bash
# Runs the libFuzzer targets built in build-fuzz/ (scripts/build.sh fuzz):
# replays every kept regression input, then fuzzes each target for
# FUZZ_SECONDS (default 60) from its seed corpus (made by the image builders)
# and its regression corpus.
# Exits non-zero on any finding; the input is left in build-fuzz/artifacts/.
# Keep a fixed finding's input in fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-fuzz
seconds=${FUZZ_SECONDS:-60}
if [ ! -x "$out/make_seeds" ]; then
  echo "fuzz: nothing built in $out; run scripts/build.sh fuzz first" >&2
  exit 1
fi
mkdir -p "$out/artifacts"

# Seed corpora from the image builders.
rm -rf "$out/seeds"
"$out/make_seeds" "$out/seeds"

export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${FUZZ_UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for src in fuzz/*_fuzz.cc; do
  target=$(basename "$src" _fuzz.cc)
  bin="$out/${target}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $target: $bin is not built; run scripts/build.sh fuzz" >&2
    status=1
    continue
  fi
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
