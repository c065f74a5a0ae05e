#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14 with the address and undefined-
# behaviour sanitizers) in their own build folder and runs each of them for a
# bounded time. Fails on any crash, leak or sanitizer report.
#   TAVREN_FUZZ_SECONDS  run time per target (default 60)
#   TAVREN_FUZZ_BUILD    build folder (default build-fuzz in the tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAVREN_FUZZ_BUILD:-$root/build-fuzz}
seconds=${TAVREN_FUZZ_SECONDS:-60}
targets=(http-request dns-query)

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DTAVREN_BUILD_FUZZ=ON -DTAVREN_BUILD_SETUP=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz-}" >/dev/null

status=0
for target in "${targets[@]}"; do
  # New inputs go to a scratch folder; the seed corpus in the tree stays as it is.
  scratch=$(mktemp -d)
  log="$build/fuzz-$target.log"
  if UBSAN_OPTIONS=print_stacktrace=1 "$build/tests/fuzz/fuzz-$target" \
       -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz-$target-" \
       "$scratch" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
    tail -n 60 "$log"
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz-$target: $result, ${executions:-0} executions in ${seconds} s (log: $log)"
  rm -rf "$scratch"
done
exit $status
