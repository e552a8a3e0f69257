#!/usr/bin/env bash
# Builds the fill benchmarks for the native build and for the 32-bit Linux
# deliverable, runs each, and prints a markdown table of ns per pixel,
# ratios and goals for each; then the runner's peak memory on a 4096x4096
# fill (native).
#
#   scripts/bench.sh [BENCHMARK_ARGS...]     e.g. --benchmark_filter='/1024/'
#
# TESMO_BENCH_BUILDS (default "native i386") chooses the builds. BUILD_DIR
# (default build/native) is where the native preset builds, build/i386-bench
# the i386 one; the raw results go to bench.json in each.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${NATIVE_PACKAGES[@]}" python3 time
BUILD_DIR=${BUILD_DIR:-build/native}
builds=${TESMO_BENCH_BUILDS:-native i386}

for kind in $builds; do
    case "$kind" in
    native)
        dir=$BUILD_DIR
        cmake --preset native -B "$dir" >/dev/null
        ;;
    i386)
        scripts/deps-i386.sh
        dir=build/i386-bench
        cmake --preset i386 -B "$dir" -DTESMO_BENCH=ON -DTESMO_TESTS=OFF >/dev/null
        ;;
    *)
        echo "bench.sh: unknown build $kind (native or i386)" >&2
        exit 2
        ;;
    esac
    cmake --build "$dir" -j 4 --target tesmo-bench tesmo tesmocpp >/dev/null
    json=$(realpath "$dir")/bench.json
    # From the bin folder: the 32-bit programs find the host libraries from there.
    (cd "$dir/bin" && ./tesmo-bench --benchmark_out="$json" --benchmark_out_format=json "$@" >&2)
    echo
    echo "## $kind"
    echo
    python3 bench/report.py "$json"
done

bin=$BUILD_DIR/bin
[[ " $builds " == *" native "* ]] || exit 0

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
