#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the whole project and runs every test under AddressSanitizer (with
# LeakSanitizer) and then under UndefinedBehaviorSanitizer. One line a step and
# each suite's summary; the output is in build/logs/test-sanitizers.log.
#
#   scripts/test-sanitizers.sh [asan|ubsan]...   (default: both)
#   TESMO_BUILD_ROOT=dir   build folders dir/asan and dir/ubsan (default: the presets' build/asan, build/ubsan)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${NATIVE_PACKAGES[@]}"

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(asan ubsan)
for preset in "${presets[@]}"; do
    case "$preset" in
    asan)
        # Leaks fail the run; the suppression file lists what is not ours (nothing, so far).
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1
        export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
        ;;
    ubsan)
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        ;;
    *)
        echo "test-sanitizers.sh: unknown preset $preset (asan or ubsan)" >&2
        exit 2
        ;;
    esac
done

status=0
for preset in "${presets[@]}"; do
    build=${TESMO_BUILD_ROOT:+$TESMO_BUILD_ROOT/$preset}
    build=${build:-build/$preset}
    step "configuring $preset in $build" cmake --preset "$preset" -B "$build" || exit 1
    step "building $preset" cmake --build "$build" -j "$TESMO_JOBS" || exit 1
    test_step "running the tests under $preset" --test-dir "$build" -j "$TESMO_JOBS" || status=1
done
exit "$status"
