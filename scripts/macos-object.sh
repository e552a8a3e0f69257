#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles the Mac OS X deliverable here: the macos preset's plug-in target,
# with the deliverable's own flags, for 32-bit x86 Mac OS X 10.6, by Debian's
# clang. With no Apple SDK and no i386 Mach-O linker the preset compiles the
# plug-in only, into build/macos/bin/tesmocpp.o, which the linkage check holds
# to the linked dylib's imports and exports (scripts/check-linkage.sh build/macos).
# One line a step; the output is in build/logs/macos-object.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
# clang for the target, LLVM's archiver and Mach-O readers, LuaJIT's headers,
# and libstdc++'s 32-bit headers from the multilib compiler.
ensure_packages cmake make pkg-config clang llvm g++ g++-multilib libluajit-5.1-dev
step "configuring the macos preset" cmake --preset macos || exit 1
step "compiling the plug-in for 32-bit x86 Mac OS X 10.6" \
  cmake --build --preset macos --target tesmocpp -j "$TESMO_JOBS" || exit 1
echo build/macos/bin/tesmocpp.o
