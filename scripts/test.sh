#!/usr/bin/env bash
# Installs what the native build and its tests need, builds everything, and
# runs the whole test suite. One line a step and the tests' summary; the
# steps' output, each test's included, is in build/logs/test.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${TEST_PACKAGES[@]}"
build_native

status=0
step "running the tests" ctest --preset native -j "$TESMO_JOBS" || status=$?
# CTest's summary: the count, and the tests that failed.
sed -n '/tests passed, /,$p' "$TESMO_LOG"
exit "$status"
