#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The PNG encoder candidates on Debian's artwork: libpng and libspng over
# zlib, stb_image_write over zlib and libdeflate, Pillow's default writer,
# and the host's own writer (img:EncodePNG), bytes and encoding time.
#
#   bench/png-study/candidates.sh [PICTURE.png...]
#
# Works in BUILD_DIR/png-candidates (BUILD_DIR default build/native).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib-apt.sh
ensure_packages "${NATIVE_PACKAGES[@]}" libpng-dev libspng-dev libdeflate-dev python3-pil
BUILD_DIR=${BUILD_DIR:-build/native}
cmake --preset native -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j 4 --target tesmo tesmocpp luaqin >/dev/null
work=$BUILD_DIR/png-candidates
rm -rf "$work" && mkdir -p "$work/raw"

pictures=("$@")
[ ${#pictures[@]} -eq 0 ] && pictures=(/usr/share/desktop-base/{homeworld,joy,softwaves}-theme/grub/grub-16x9.png)
g++ -O2 -std=c++17 -I/usr/include/stb -w -o "$work/png_candidates" bench/png-study/png_candidates.cc \
    -lpng -lspng -ldeflate -lz
DUMP_DIR=$work/raw "$work/png_candidates" "${pictures[@]}" >"$work/lines.tsv"
"$BUILD_DIR/bin/tesmo" bench/png-study/encode_time.lua "host writer (zlib 7 tuned, threads)" "$work"/raw/*.raw \
    >>"$work/lines.tsv" 2>/dev/null
/usr/bin/python3 bench/png-study/candidates_report.py "$work/lines.tsv" "$work/raw"
