#!/usr/bin/env bash
# Installs what the native build needs, builds it, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
build_native
ctest --preset native -j "$(nproc)"
