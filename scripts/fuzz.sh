#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets (preset "fuzz": clang, libFuzzer, ASan, UBSan) and
# runs every one for its share of SECONDS (default 60) on every core but one,
# a job pinned to each, the finder's comparisons once on each comparison path. Prints a line a
# target with its executions; on a finding fails naming the target and the
# input it left (in the build folder's fuzz-run/TARGET/findings/). The
# output of each step is in build/logs/fuzz.log.
#
#   scripts/fuzz.sh [SECONDS]
#   TESMO_BUILD_DIR=dir   build folder (default build/fuzz)
#   TESMO_FUZZ_JOBS=n     parallel fuzzing processes (default: cores - 1)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages clang libclang-rt-14-dev cmake make pkg-config libluajit-5.1-dev zlib1g-dev libstb-dev libpng-dev

seconds=${1:-60}
build=${TESMO_BUILD_DIR:-build/fuzz}
cores=$(nproc)
jobs=${TESMO_FUZZ_JOBS:-$(( cores > 1 ? cores - 1 : 1 ))}

# Each target's share of the time, in thousandths, and its seeds under
# fuzz/corpus: each target's goal of executions at the rate it runs on a
# pinned job in CI (an input of the engine costs about four and a half of
# the fill's, one of the encoder nine), and a tenth or more over. The
# finder's share is split between its three paths.
targets=(
  "image_from_handle_fuzzer 350 image_from_handle"
  "engine_fuzzer 175 engine"
  "png_encoder_fuzzer 331 png_encoder"
  "rawscan_native_fuzzer 130 rawscan_native"
  "file_handle_fuzzer 14 -"
)
names=()
for t in "${targets[@]}"; do names+=("${t%% *}"); done

step "configuring the fuzz build" cmake --preset fuzz -B "$build" || exit 1
step "building ${#names[@]} fuzz targets" cmake --build "$build" -j "$TESMO_JOBS" --target "${names[@]}" || exit 1

bin=$(realpath "$build")/bin
findings=()

# The CPU features turned off for a comparison path of the finder.
disabled_on() {
  case $1 in sse2) echo avx2 ;; plain) echo avx2,sse2 ;; *) echo "" ;; esac
}

# The CPUs this script may use, one a line (from ranges such as 0-3,8).
allowed_cpus() {
  local range
  for range in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr , ' '); do
    seq "${range%-*}" "${range#*-}"
  done
}
mapfile -t cpus < <(allowed_cpus 2>/dev/null || true)

# jobs_of TARGET ARGS...: the target's jobs, each on a CPU of its own where
# taskset can say so (an input's worker threads spread over CPUs cost the
# encoder's target half its executions, in unmapping the deflate buffers),
# as libFuzzer's -jobs would run them: the same corpus, a log each.
jobs_of() {
  local target=$1 j pids=() status=0
  shift
  if [ "${#cpus[@]}" -lt "$jobs" ] || ! command -v taskset >/dev/null; then
    "$bin/$target" -jobs="$jobs" -workers="$jobs" "$@" || return $?
    return 0
  fi
  for ((j = 0; j < jobs; j++)); do
    taskset -c "${cpus[j]}" "$bin/$target" "$@" >"fuzz-$j.log" 2>&1 &
    pids+=($!)
  done
  for j in "${pids[@]}"; do wait "$j" || status=$?; done
  return "$status"
}

# run TARGET SECONDS SEEDS [PATH]: one run of a target (on one comparison
# path); what it learns stays in the build folder, the seeds untouched.
run() {
  local target=$1 time=$2 seeds=$3 path=${4:-} work
  work=$(realpath "$build")/fuzz-run/$target${path:+-$path}
  rm -rf "$work/logs" "$work/findings" "$work/scratch"
  mkdir -p "$work/corpus" "$work/logs" "$work/findings" "$work/scratch"
  local disable status=0 seed_dir=
  disable=$(disabled_on "$path")
  # The seeds' folder named from the top of the clone, before the run moves into its logs.
  [ -n "$seeds" ] && seed_dir=$(realpath "fuzz/corpus/$seeds")
  (cd "$work/logs" && TMPDIR="$work/scratch" RAWSCAN_DISABLE_CPU_FEATURES=$disable jobs_of "$target" \
      -max_total_time="$time" -max_len=20000 -timeout=20 -print_final_stats=1 \
      -artifact_prefix="$work/findings/" "$work/corpus" ${seed_dir:+"$seed_dir"}) || status=$?
  cat "$work"/logs/fuzz-*.log
  rm -rf "$work/scratch"
  # A finding is an input left in findings/, or a log that reports one.
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/findings")" ] ||
     grep -qE 'ERROR: |differs from |runtime error' "$work"/logs/fuzz-*.log; then
    return 1
  fi
}

# executions TARGET [PATH]: the executions of a target's last run.
executions() {
  cat "$(realpath "$build")/fuzz-run/$1${2:+-$2}"/logs/fuzz-*.log |
    sed -n 's/^stat::number_of_executed_units: *//p' | awk '{ n += $1 } END { print n + 0 }' || true
}

for t in "${targets[@]}"; do
  read -r target share seeds <<<"$t"
  [ "$seeds" = - ] && seeds=
  time=$(( seconds * share / 1000 ))
  paths=("")
  [ "$target" = rawscan_native_fuzzer ] && paths=(avx2 sse2 plain)
  time=$(( time / ${#paths[@]} ))
  [ "$time" -lt 5 ] && time=5
  total=0 each=()
  for path in "${paths[@]}"; do
    label="fuzzing $target${path:+ on the $path path} for ${time}s on $jobs jobs"
    if ! step "$label" run "$target" "$time" "$seeds" "$path"; then
      work=$(realpath "$build")/fuzz-run/$target${path:+-$path}
      why=$(grep -h -m1 -E 'differs from |ERROR: |runtime error' "$work"/logs/fuzz-*.log | head -n 1 | cut -c1-300 || true)
      findings+=("$target${path:+ on the $path path}: ${why:-see $TESMO_LOG}")
      left=0
      for input in "$work"/findings/*; do
        [ -e "$input" ] || continue
        disable=$(disabled_on "$path")
        findings+=("    ${disable:+RAWSCAN_DISABLE_CPU_FEATURES=$disable }$bin/$target $input")
        left=1
      done
      [ "$left" = 1 ] || findings+=("    no input left; the run's logs: $work/logs/")
    fi
    n=$(executions "$target" "$path")
    total=$(( total + n ))
    [ -n "$path" ] && each+=("$path $n")
  done
  detail=
  [ ${#each[@]} -gt 0 ] && detail=" ($(IFS=,; echo "${each[*]}" | sed 's/,/, /g'))"
  echo "$target: $total executions$detail"
done

if [ ${#findings[@]} -gt 0 ]; then
  echo "fuzz.sh: the fuzz targets found problems; each, and the command that runs its input again:" >&2
  printf '  %s\n' "${findings[@]}" >&2
  exit 1
fi
