#!/usr/bin/env bash
# README command 2: installs what is missing, builds the project with Qt 5
# (the Qt of Debian's OBS) and with Qt 6, and runs every test layer: unit and
# plug-in tests on both builds, end-to-end tests in real OBS on the build that
# matches the installed OBS.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
# (Read whole: with pipefail, "ldd | grep -q" can fail when grep stops early.)
obs_libraries=$(ldd "$(command -v obs)")
case "$obs_libraries" in
  *libQt5Core*) obs_qt=5 ;;
  *) obs_qt=6 ;;
esac

status=0
passed=0
failed=0
for qt in 5 6; do
  build=build/qt$qt
  cmake -S . -B "$build" -DTAVREN_QT=$qt -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$jobs"
  exclude=()
  if [ "$qt" = "$obs_qt" ]; then
    # The build that matches OBS must run the end-to-end layer, never skip it.
    listed=$(ctest --test-dir "$build" -N -L e2e)
    case "$listed" in
      *"Total Tests: 0"*) echo "No end-to-end tests are registered in the Qt $qt build" >&2; status=1 ;;
    esac
  else
    exclude=(-LE e2e)
  fi
  echo "== Tests, Qt $qt build"
  ctest --test-dir "$build" --output-on-failure -j"$jobs" "${exclude[@]}" | tee "$build/ctest.log" || status=1
  summary=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$build/ctest.log" | tail -n 1 || true)
  failed_here=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  total_here=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  failed=$((failed + ${failed_here:-0}))
  passed=$((passed + ${total_here:-0} - ${failed_here:-0}))
done

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing"
  bash scripts/fuzz.sh || status=1
fi
echo
echo "tests: $passed passed, $failed failed"
exit $status
