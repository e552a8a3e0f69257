#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the 32-bit x86 Linux deliverable (build/i386), runs the whole test
# suite against it, then checks how its libraries are linked. One line a step
# and the tests' summary; the output is in build/logs/test-i386.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps-i386.sh
. scripts/lib-apt.sh
step "configuring the 32-bit Linux build" cmake --preset i386 || exit 1
step "building" cmake --build --preset i386 -j "$TESMO_JOBS" || exit 1
test_step "running the tests" --preset i386 -j "$TESMO_JOBS" || exit 1
step "checking the linkage" scripts/check-linkage.sh build/i386
