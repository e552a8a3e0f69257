#!/usr/bin/env bash
# Builds the 32-bit x86 Linux deliverable (build/i386), runs the whole test
# suite against it, then checks how its libraries are linked.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps-i386.sh
cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$(nproc)"
ctest --preset i386 -j "$(nproc)"
scripts/check-linkage.sh build/i386
