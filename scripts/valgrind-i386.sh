#!/usr/bin/env bash
# Runs every failure loop, shortened, under valgrind's memcheck on the 32-bit
# x86 Linux build. Fails on any invalid access or use of uninitialised memory,
# and on any definite or indirect leak.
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
cmake --preset i386 -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target failure_loops tesmocpp

# From the bin folder, where the 32-bit libraries find each other. The
# resident size is valgrind's own there, so only the heaps are bounded.
cd "$build/bin"
valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --track-origins=yes \
    ./failure_loops --iterations "$calls" --warmup 200 --no-resident all
