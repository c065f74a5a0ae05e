#!/usr/bin/env bash
# Runs every test of BUILD_DIR and keeps the output in BUILD_DIR/ctest.log.
# Tests labelled "slow" spend their time waiting on a real deadline (OBS's
# 90 s stream-start limit): they run one at a time beside the others, which
# share the cores as usual.
set -uo pipefail
build=$1
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure -L slow >"$build/ctest-slow.log" 2>&1 &
waiting=$!
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE slow | tee "$build/ctest.log"
status=${PIPESTATUS[0]}
wait "$waiting" || status=1
tee -a "$build/ctest.log" <"$build/ctest-slow.log"
rm -f "$build/ctest-slow.log"
exit "$status"
