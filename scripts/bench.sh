#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fill benchmarks for the native build and for the 32-bit Linux
# deliverable, runs each, and writes a markdown report to build/logs/bench.md:
# a table of ns per pixel, ratios and goals for each; then the runner's peak
# memory on a 4096x4096 fill (native). The console shows a line a step, each
# build's goals and the memory table.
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
report=build/logs/bench.md
for kind in $builds; do
    case "$kind" in
    native | i386) ;;
    *)
        echo "bench.sh: unknown build $kind (native or i386)" >&2
        exit 2
        ;;
    esac
done
mkdir -p "$(dirname "$report")"
: >"$report"

# From the bin folder: the 32-bit programs find the host libraries from there.
run_bench() (
    cd "$1/bin" && ./tesmo-bench --benchmark_out="$2" --benchmark_out_format=json "${@:3}"
)
for kind in $builds; do
    if [ "$kind" = native ]; then
        dir=$BUILD_DIR
        step "configuring the native build" cmake --preset native -B "$dir" || exit 1
    else
        scripts/deps-i386.sh
        dir=build/i386-bench
        step "configuring the 32-bit Linux build" cmake --preset i386 -B "$dir" -DTESMO_BENCH=ON -DTESMO_TESTS=OFF ||
            exit 1
    fi
    step "building the benchmark" cmake --build "$dir" -j "$TESMO_JOBS" --target tesmo-bench tesmo tesmocpp || exit 1
    json=$(realpath "$dir")/bench.json
    step "running the $kind benchmark" run_bench "$dir" "$json" "$@" || exit 1
    printf '\n## %s\n\n' "$kind" >>"$report"
    python3 bench/report.py "$json" >>"$report"
    # The goals' table of this build.
    echo "$kind:"
    python3 bench/report.py "$json" | sed -n '/^| goal /,/^$/p' | sed '/^$/d'
done

bin=$BUILD_DIR/bin
if [[ " $builds " != *" native "* ]]; then
    echo "The report is in $report."
    exit 0
fi

# Peak memory of the runner: a memory stream and a 4096x4096 RGB image, with
# and without the fill. The planes are zeroed pages until the fill writes them.
peak_kb() { /usr/bin/time -v "$bin/tesmo" bench/peak.lua "$@" 2>&1 >/dev/null |
              sed -n 's/.*Maximum resident set size (kbytes): //p'; }
echo "measuring the runner's peak memory…"
# Building the stream in the script holds it three times over for a moment
# (Lua's string buffer, the string, the stream's copy); at 24 and 32 bpp that,
# not the fill, sets the peak.
memory_table() {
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
}
printf '\n## peak memory, native\n\n' >>"$report"
memory_table | tee -a "$report"
echo "The report is in $report."
