#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the 32-bit x86 Linux build and its tests need: the multilib
# compilers and the i386 builds of LuaJIT, zlib, GoogleTest, Google Benchmark and the C library's
# debug symbols (for valgrind on 32-bit programs). The i386 libraries must
# match the amd64 ones version for version, so apt may upgrade amd64 packages.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${NATIVE_PACKAGES[@]}" gcc-multilib g++-multilib libluajit-5.1-dev:i386 zlib1g-dev:i386 libgtest-dev:i386 libc6-dbg:i386 \
    libbenchmark-dev:i386
