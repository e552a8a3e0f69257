#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole-tool benchmark: raw2png against ImageMagick, Pillow and ffmpeg on
# raw inputs made from Debian's artwork at every depth, whole-process time
# (median of paired rounds) and PNG bytes, as a markdown table on stdout.
#
#   bench/whole-tool/run.sh [--sizes 96,1024,4096] [--runs 5] [--picture PNG]...
#
# Installs the peers from Debian (for this benchmark only), builds the native
# preset's runner and plug-in, and works in BUILD_DIR/whole-tool (BUILD_DIR
# default build/native). RAW2PNG overrides the command that runs raw2png.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib-apt.sh
ensure_packages "${NATIVE_PACKAGES[@]}" imagemagick python3-pil ffmpeg python3
BUILD_DIR=${BUILD_DIR:-build/native}
cmake --preset native -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j 4 --target tesmo tesmocpp luaqin >/dev/null

if [ -z "${RAW2PNG:-}" ]; then
    if [ -x "$BUILD_DIR/bin/raw2png" ]; then RAW2PNG="$BUILD_DIR/bin/raw2png"
    else RAW2PNG="$BUILD_DIR/bin/tesmo tools/raw2png.lua"
    fi
fi
echo "raw2png: $RAW2PNG; $(nproc) cores; $(date -u +%Y-%m-%d)" >&2
exec /usr/bin/python3 bench/whole-tool/whole_tool.py --raw2png "$RAW2PNG" --work "$BUILD_DIR/whole-tool" "$@"
