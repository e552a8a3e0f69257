#!/usr/bin/env bash
# Builds the fuzz target (preset "fuzz": clang, libFuzzer, ASan, UBSan) and
# runs it for SECONDS (default 60) on every core but one. Prints the number
# of executions; fails on any finding (a crash input is left in the build
# folder's findings/).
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
cmake --build "$build" -j "$cores" --target image_from_handle_fuzzer >/dev/null

# Seeds stay untouched in fuzz/corpus; what the run learns goes to the build folder.
work=$(realpath "$build")/fuzz-run
rm -rf "$work/logs"
mkdir -p "$work/corpus" "$work/logs" "$work/findings"
fuzzer=$(realpath "$build")/bin/image_from_handle_fuzzer
seeds=$(realpath fuzz/corpus)

echo "fuzzing for ${seconds}s with $jobs jobs"
status=0
(cd "$work/logs" && "$fuzzer" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" \
    -max_len=20000 -timeout=20 -print_final_stats=1 -artifact_prefix="$work/findings/" \
    "$work/corpus" "$seeds" >/dev/null 2>&1) || status=$?

executions=$(cat "$work"/logs/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
             awk '{ n += $1 } END { print n + 0 }')
echo "executions: $executions"
if [ "$status" -ne 0 ] || grep -lE 'ERROR: |differs from the reference|runtime error' "$work"/logs/fuzz-*.log >/dev/null; then
    for log in $(grep -lE 'ERROR: |differs from the reference|runtime error' "$work"/logs/fuzz-*.log); do
        grep -m1 -A12 -E 'ERROR: |differs from the reference|runtime error' "$log"
    done
    echo "fuzzing found a problem; inputs in $work/findings/" >&2
    exit 1
fi
