#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every failure loop, shortened, under valgrind's memcheck on the 32-bit
# x86 Linux build. Fails on any invalid access or use of uninitialised memory,
# and on any definite or indirect leak. One line a step; the output is in
# build/logs/valgrind-i386.log.
#
#   scripts/valgrind-i386.sh [CALLS]   calls per case (default 2000)
#   TESMO_BUILD_DIR=dir                the i386 build folder (default build/i386)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps-i386.sh
. scripts/lib-apt.sh
ensure_packages valgrind

calls=${1:-2000}
build=${TESMO_BUILD_DIR:-build/i386}
step "configuring the 32-bit Linux build in $build" cmake --preset i386 -B "$build" || exit 1
step "building the failure loops" cmake --build "$build" -j "$TESMO_JOBS" --target failure_loops tesmocpp || exit 1

# From the bin folder, where the 32-bit libraries find each other. The
# resident size is valgrind's own there, so only the heaps are bounded.
memcheck() (
    cd "$build/bin"
    valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --track-origins=yes \
        ./failure_loops --iterations "$calls" --warmup 200 --no-resident all
)
step "running the failure loops under valgrind, $calls calls a case" memcheck
