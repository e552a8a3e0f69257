#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the runner, the plug-in and raw2png under ThreadSanitizer and runs the
# suites whose conversions run on several worker threads: rawlayout.convert
# against the model (e2e.engine), every layout of real pictures
# (e2e.layouts.*), and the raw2png command's own suites (e2e.raw2png,
# e2e.files). A data race or a lock-order problem fails the run. Not
# e2e.interrupts: ThreadSanitizer holds a signal back until the thread it
# lands on makes a call it intercepts, so a signal sent while the input is
# read arrives too late for that suite's timing (SIGKILL after its wait).
# One line a step and the summary; the output is in build/logs/test-tsan.log.
#
#   scripts/test-tsan.sh
#   TESMO_BUILD_ROOT=dir   build folder dir/tsan (default: the preset's build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${TEST_PACKAGES[@]}"

build=${TESMO_BUILD_ROOT:+$TESMO_BUILD_ROOT/tsan}
build=${build:-build/tsan}
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
step "configuring tsan in $build" cmake --preset tsan -B "$build" || exit 1
step "building" cmake --build "$build" -j "$TESMO_JOBS" --target tesmo tesmocpp raw2png rawscan rawmodel pngsame || exit 1
test_step "running the engine's suites" --test-dir "$build" -j "$TESMO_JOBS" -R '^e2e\.(engine|layouts\..*|raw2png|files)$'
