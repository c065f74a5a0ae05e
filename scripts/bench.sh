#!/usr/bin/env bash
# Runs the benchmarks against Debian's real OBS inside a private network
# namespace. Usage: scripts/bench.sh [control [refresh|meters|all] [rounds] [seconds]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/bench
cmake -S . -B "$build" -DTAVREN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target tavren-bench-control
what=${1:-control}
shift || true
case "$what" in
  control) exec scripts/netns-run "$build/bench/tavren-bench-control" "$@" ;;
  *) echo "unknown benchmark: $what" >&2; exit 2 ;;
esac
