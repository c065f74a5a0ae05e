#!/usr/bin/env bash
# Runs the benchmarks against Debian's real OBS inside a private network
# namespace. Usage:
#   scripts/bench.sh [control [refresh|routing|meters|tbar|all] [rounds] [seconds] [older plug-in (tbar)]]
#   scripts/bench.sh video [memory [cycles]] [--against REVISION]
#   scripts/bench.sh offair [rounds] [seconds]
# --against also builds the plug-in of that revision (once, kept under
# build/bench-base) and measures it in the same run, beside this one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/bench
cmake -S . -B "$build" -DTAVREN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
what=${1:-control}
shift || true
case "$what" in
  control)
    cmake --build "$build" -j"$(nproc)" --target tavren-bench-control tavren-obs tavren-ndi-filter-stand-in
    exec scripts/netns-run "$build/bench/tavren-bench-control" "$@" ;;
  video)
    cmake --build "$build" -j"$(nproc)" --target tavren-bench-video
    before=()
    mode=()
    if [ "${1:-}" = memory ]; then
      mode=(memory)
      shift
      if [ -n "${1:-}" ] && [ "$1" != --against ]; then mode+=("$1"); shift; fi
    fi
    if [ "${1:-}" = --against ]; then
      revision=$(git rev-parse --verify "${2:?--against needs a revision}^{commit}")
      base=build/bench-base/$revision
      if [ ! -f "$base/build/plugin/tavren-obs.so" ]; then
        rm -rf "$base"
        mkdir -p "$base/src"
        git archive "$revision" | tar -x -C "$base/src"
        cmake -S "$base/src" -B "$base/build" -DTAVREN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$base/build" -j"$(nproc)" --target tavren-obs
      fi
      before=(--before "$(git rev-parse --short "$revision")" "$PWD/$base/build/plugin/tavren-obs.so")
    fi
    TAVREN_VETH=1 exec scripts/netns-run "$build/bench/video/tavren-bench-video" "${mode[@]}" "${before[@]}" ;;
  offair)
    cmake --build "$build" -j"$(nproc)" --target tavren-bench-offair
    exec scripts/netns-run scripts/with-xvfb "$build/bench/offair/tavren-bench-offair" "$@" ;;
  *) echo "unknown benchmark: $what" >&2; exit 2 ;;
esac
