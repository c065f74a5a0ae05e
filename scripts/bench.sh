#!/usr/bin/env bash
# Runs the benchmarks against Debian's real OBS inside a private network
# namespace. Usage: scripts/bench.sh [control [refresh|meters|all] [rounds] [seconds] | video]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/bench
cmake -S . -B "$build" -DTAVREN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
what=${1:-control}
shift || true
case "$what" in
  control)
    cmake --build "$build" -j"$(nproc)" --target tavren-bench-control
    exec scripts/netns-run "$build/bench/tavren-bench-control" "$@" ;;
  video)
    cmake --build "$build" -j"$(nproc)" --target tavren-bench-video
    TAVREN_VETH=1 exec scripts/netns-run "$build/bench/video/tavren-bench-video" "$@" ;;
  *) echo "unknown benchmark: $what" >&2; exit 2 ;;
esac
