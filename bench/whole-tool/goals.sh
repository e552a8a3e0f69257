#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# raw2png's goals against libvips, Pillow, ImageMagick and ffmpeg, through the
# raw2png command, on one half of a set of real pictures
# (bench/whole-tool/picture_set.py): markdown tables on stdout.
#
#   bench/whole-tool/goals.sh [--half report|tune] [--parts bytes,speed,memory,count] [--runs 3]
#
# Installs the peers and the pictures' packages from Debian (for this
# benchmark only), builds the native preset's raw2png, and works in
# BUILD_DIR/goals (BUILD_DIR default build/native); the memory part writes a
# 3 GiB input there.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib-apt.sh
pictures=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "bench/whole-tool"); import picture_set; print(" ".join(picture_set.PACKAGES))' 2>/dev/null ||
           sed -n 's/^PACKAGES = \[\(.*\)\]/\1/p' bench/whole-tool/picture_set.py | tr -d '",')
ensure_packages "${NATIVE_PACKAGES[@]}" imagemagick python3-pil python3-numpy ffmpeg libvips-tools time $pictures
BUILD_DIR=${BUILD_DIR:-build/native}
cmake --preset native -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target raw2png tesmocpp >/dev/null
echo "raw2png: $BUILD_DIR/bin/raw2png; $(nproc) cores; $(date -u +%Y-%m-%d)" >&2
exec /usr/bin/python3 bench/whole-tool/goals.py --raw2png "$BUILD_DIR/bin/raw2png" --work "$BUILD_DIR/goals" "$@"
