#!/usr/bin/env bash
# Builds the native preset and runs the fill benchmarks, then prints a
# markdown table of ns per pixel and ratios, and the runner's peak memory on
# a 4096x4096 fill.
#
#   scripts/bench.sh [BENCHMARK_ARGS...]     e.g. --benchmark_filter='/1024/'
#
# BUILD_DIR (default build/native) is where the preset builds; the raw
# results go to BUILD_DIR/bench.json.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${NATIVE_PACKAGES[@]}" python3 time
BUILD_DIR=${BUILD_DIR:-build/native}
cmake --preset native -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target tesmo-bench tesmo tesmocpp >/dev/null

bin=$BUILD_DIR/bin
"$bin/tesmo-bench" --benchmark_out="$BUILD_DIR/bench.json" --benchmark_out_format=json "$@" >&2
echo
python3 bench/report.py "$BUILD_DIR/bench.json"

# Peak memory of the runner: a memory stream and a 4096x4096 RGB image, with
# and without the fill. The planes are zeroed pages until the fill writes them.
peak_kb() { /usr/bin/time -v "$bin/tesmo" bench/peak.lua "$@" 2>&1 >/dev/null |
              sed -n 's/.*Maximum resident set size (kbytes): //p'; }
echo
# Building the stream in the script holds it three times over for a moment
# (Lua's string buffer, the string, the stream's copy); at 24 and 32 bpp that,
# not the fill, sets the peak.
echo "| bpp | stream KiB | planes KiB | peak, no fill KiB | peak, fill KiB | fill - no fill KiB | fill - planes - stream KiB |"
echo "|---|---|---|---|---|---|---|"
for bpp in 1 8 24 32; do
    pixels=$((4096 * 4096))
    stream=$(( (pixels * bpp + 7) / 8 / 1024 ))
    planes=$(( 3 * pixels / 1024 ))
    setup=$(peak_kb 4096 "$bpp" setup)
    fill=$(peak_kb 4096 "$bpp" fill)
    echo "| $bpp | $stream | $planes | $setup | $fill | $((fill - setup)) | $((fill - planes - stream)) |"
done
echo
echo "runner with an empty script: $(peak_kb 8 8 setup) KiB"
