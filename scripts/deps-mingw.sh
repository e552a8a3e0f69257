#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the 32-bit Windows build and its tests need: the mingw-w64
# cross compilers (win32 thread model), the 32-bit host compiler that builds
# LuaJIT's build tools, dpkg-dev for fetching LuaJIT's source, zlib for
# Windows (linked into luaqin.dll), Debian's pictures for the tests, GoogleTest's
# source, and wine with its 32-bit half to run the programs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages cmake make pkg-config libstb-dev googletest dpkg-dev xz-utils gcc-multilib \
                g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386 \
                "${TEST_PICTURE_PACKAGES[@]}"
