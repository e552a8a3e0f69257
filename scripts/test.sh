#!/usr/bin/env bash
# Installs what the native build needs, builds it, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${NATIVE_PACKAGES[@]}"
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)"
ctest --preset native -j "$(nproc)"
