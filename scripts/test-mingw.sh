#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the 32-bit Windows deliverable (build/mingw) with mingw-w64, runs
# the test suite under wine, then checks how its modules are linked. One line
# a step and the tests' summary; the output is in build/logs/test-mingw.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps-mingw.sh
. scripts/lib-apt.sh
step "building LuaJIT for Windows" scripts/luajit-mingw.sh || exit 1
step "configuring the 32-bit Windows build" cmake --preset mingw || exit 1
step "building" cmake --build --preset mingw -j "$TESMO_JOBS" || exit 1

export WINEPREFIX=$PWD/build/mingw/wineprefix
trap 'wineserver -w 2>/dev/null || true' EXIT
# The wine prefix is made once, before the tests start side by side.
step "preparing wine" build/mingw/wine-run.sh cmd /c exit || exit 1

# Link maps: the unwinder and the C++ exception globals are in lua-vormet.dll
# alone; every other module imports them from it.
check_maps() {
    local map bad=0
    grep -qE 'libgcc_eh\.a\(unwind-dw2\.o\)' build/mingw/maps/lua-vormet.map \
        || { echo "FAIL: lua-vormet.dll does not hold the unwinder"; bad=1; }
    for map in build/mingw/maps/*.map; do
        [ "${map##*/}" = lua-vormet.map ] && continue
        if grep -qE 'libgcc_eh\.a\(unwind-dw2|libstdc\+\+\.a\(eh_globals\.o\)' "$map"; then
            echo "FAIL: ${map##*/}: links an unwinder or eh_globals.o of its own"; bad=1
        fi
    done
    [ $bad = 0 ] && echo "shared unwinder: only lua-vormet.dll holds it ($(ls build/mingw/maps | wc -l) link maps)"
    return $bad
}

status=0
# The failure loops are POSIX programs (dlopen, mallinfo2): not built here.
# Under full load wine has been seen to crash a test program once on its way
# out, after every test in it had passed: a failing test gets one more run.
test_step "running the tests under wine" --preset mingw -j "$TESMO_JOBS" -LE stress --repeat until-pass:2 || status=1
step "checking the linkage" scripts/check-linkage.sh build/mingw || status=1
step "checking the link maps for one unwinder" check_maps || status=1
exit $status
