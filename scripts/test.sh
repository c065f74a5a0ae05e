#!/usr/bin/env bash
# README command 2: installs what is missing, builds the project with the Qt
# of Debian's OBS (Qt 5) and runs every test layer on it: unit, plug-in and
# end-to-end tests in real OBS 29. Then the Qt 6 build runs every layer in
# OBS 30, inside a Debian 13 root under build/debian13 (scripts/debian13.sh,
# made on first use; needs root).
# Timed tests never share the machine: the root is prepared while the Qt 5
# build compiles, and the fuzz targets run while the Qt 6 build compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# (Read whole: with pipefail, "ldd | grep -q" can fail when grep stops early.)
obs_libraries=$(ldd "$(command -v obs)")
case "$obs_libraries" in
  *libQt5Core*) obs_qt=5 ;;
  *) obs_qt=6 ;;
esac

status=0
passed=0
failed=0
# Adds the closing lines of a log's ctest runs to the totals.
count_results() {
  local summary failed_here total_here
  while read -r summary; do
    failed_here=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    total_here=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
    failed=$((failed + failed_here))
    passed=$((passed + total_here - failed_here))
  done < <(grep -E '[0-9]+ tests failed out of [0-9]+' "$1" 2>/dev/null || true)
}

# Making the Debian 13 root waits mostly on the network and on dpkg.
mkdir -p build/debian13
bash scripts/debian13.sh true >build/debian13/prepare.log 2>&1 &
preparing=$!

# The Qt 6 build is tested in full in OBS 30 below; a second Qt 6 pass here
# would repeat its unit and plug-in tests at the cost of a whole build.
build=build/qt$obs_qt
built=0
bash scripts/build-tests.sh "$build" "$obs_qt" || built=$?
prepared=0
wait "$preparing" || prepared=$?
cat build/debian13/prepare.log
[ "$built" = 0 ] || exit "$built"

# The build that matches OBS must run the end-to-end layer, never skip it.
listed=$(ctest --test-dir "$build" -N -L e2e)
case "$listed" in
  *"Total Tests: 0"*) echo "No end-to-end tests are registered in the Qt $obs_qt build" >&2; status=1 ;;
esac
echo "== Tests, Qt $obs_qt build"
bash scripts/run-tests.sh "$build" || status=1
count_results "$build/ctest.log"

rm -f build/debian13/qt6/ctest.log
if [ "$prepared" = 0 ]; then
  echo "== Qt 6 build in Debian 13, fuzzing beside it"
  bash scripts/debian13.sh --build >build/debian13/build.log 2>&1 &
  building=$!
  if [ -x scripts/fuzz.sh ]; then
    bash scripts/fuzz.sh || status=1
  fi
  if wait "$building"; then
    bash scripts/debian13.sh || status=1
  else
    tail -n 40 build/debian13/build.log
    status=1
  fi
else
  status=1
fi
count_results build/debian13/qt6/ctest.log

echo
echo "tests: $passed passed, $failed failed"
exit $status
