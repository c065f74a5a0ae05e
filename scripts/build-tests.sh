#!/usr/bin/env bash
# Configures and builds the tree the test scripts run: BUILD_DIR QT_MAJOR.
# Ninja and a unity build (each target's sources compiled a few at a time as
# one unit) roughly halve the compile time on two cores; developers' own
# build trees keep the default generator and one unit per source.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
qt=$2
# A tree configured with another generator cannot be switched in place.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
# Configured once: Debian 13's CMake moves a pkg-config include flag between
# its first and a later configure run, which would rebuild every GStreamer
# user. Ninja re-runs CMake by itself when a CMakeLists.txt changes.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DTAVREN_QT="$qt" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
