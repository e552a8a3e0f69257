#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang, libFuzzer, ASan, UBSan) and
# runs the fill's for SECONDS (default 60), then the file stream's for a
# quarter of that, on every core but one. Prints the number of executions of
# each; fails on any finding (a crash input is left in the build folder's
# fuzz-run/TARGET/findings/).
#
#   scripts/fuzz.sh [SECONDS]
#   TESMO_BUILD_DIR=dir   build folder (default build/fuzz)
#   TESMO_FUZZ_JOBS=n     parallel fuzzing processes (default: cores - 1)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages clang libclang-rt-14-dev cmake make pkg-config libluajit-5.1-dev zlib1g-dev libstb-dev

seconds=${1:-60}
build=${TESMO_BUILD_DIR:-build/fuzz}
cores=$(nproc)
jobs=${TESMO_FUZZ_JOBS:-$(( cores > 1 ? cores - 1 : 1 ))}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$cores" --target image_from_handle_fuzzer file_handle_fuzzer >/dev/null

# fuzz TARGET SECONDS [SEEDS]: one target's run; what it learns goes to the build folder.
bin=$(realpath "$build")/bin
status=0
fuzz() {
    local target=$1 time=$2 seeds=${3:-}
    local work
    work=$(realpath "$build")/fuzz-run/$target
    rm -rf "$work/logs"
    mkdir -p "$work/corpus" "$work/logs" "$work/findings"
    echo "fuzzing $target for ${time}s with $jobs jobs"
    local run=0
    (cd "$work/logs" && "$bin/$target" -jobs="$jobs" -workers="$jobs" -max_total_time="$time" \
        -max_len=20000 -timeout=20 -print_final_stats=1 -artifact_prefix="$work/findings/" \
        "$work/corpus" $seeds >/dev/null 2>&1) || run=$?
    local executions
    executions=$(cat "$work"/logs/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
                 awk '{ n += $1 } END { print n + 0 }')
    echo "executions: $executions"
    if [ "$run" -ne 0 ] || grep -lE 'ERROR: |differs from the reference|runtime error' "$work"/logs/fuzz-*.log >/dev/null; then
        for log in $(grep -lE 'ERROR: |differs from the reference|runtime error' "$work"/logs/fuzz-*.log); do
            grep -m1 -A12 -E 'ERROR: |differs from the reference|runtime error' "$log"
        done
        echo "fuzzing $target found a problem; inputs in $work/findings/" >&2
        status=1
    fi
}

# Seeds stay untouched in fuzz/corpus. The file stream is small beside the
# fill: a quarter of the time covers it.
fuzz image_from_handle_fuzzer "$seconds" "$(realpath fuzz/corpus)"
fuzz file_handle_fuzzer $(( seconds / 4 > 5 ? seconds / 4 : 5 ))
exit $status
