#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the native build and its tests need, builds everything, and
# runs the whole test suite. One line a step and the tests' summary, after the
# failed tests' own output if any; the steps' output, each test's included, is
# in build/logs/test.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${TEST_PACKAGES[@]}"
build_native
test_step "running the tests" --preset native -j "$TESMO_JOBS"
