#!/usr/bin/env bash
# README command 2: installs what is missing, builds the project with Qt 5
# (the Qt of Debian's OBS) and with Qt 6, and runs every test layer: unit and
# plug-in tests on both builds, end-to-end tests in real OBS on the build that
# matches the installed OBS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
obs_qt=5
if ! ldd "$(command -v obs)" | grep -q libQt5Core; then obs_qt=6; fi

status=0
for qt in 5 6; do
  build=build/qt$qt
  cmake -S . -B "$build" -DTAVREN_QT=$qt -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$jobs"
  exclude=()
  [ "$qt" = "$obs_qt" ] || exclude=(-LE e2e)
  echo "== Tests, Qt $qt build"
  ctest --test-dir "$build" --output-on-failure -j"$jobs" "${exclude[@]}" || status=1
done

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing"
  bash scripts/fuzz.sh || status=1
fi
exit $status
