#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds LuaJIT for 32-bit Windows from Debian's source package: a static
# libluajit.a whose Lua API is marked for export, so that lua-vormet.dll can
# carry it and export it to the plug-in. Debian ships no Windows LuaJIT.
#
#   scripts/luajit-mingw.sh [OUT]      (default OUT: build/luajit-mingw)
#
# Leaves OUT/include (lua.h lauxlib.h lualib.h luaconf.h luajit.h lua.hpp)
# and OUT/lib/libluajit.a; does nothing when the library is already there.
# The source comes through apt-get source with a list file and apt state of
# its own under OUT/apt, so the machine's package indexes stay untouched.
# One line a step; the output is in build/logs/luajit-mingw.log.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/luajit-mingw}")
[ -f "$out/lib/libluajit.a" ] && exit 0
. scripts/lib-apt.sh

apt=$out/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$out/src" "$out/include" "$out/lib"
echo 'deb-src http://deb.debian.org/debian bookworm main' >"$apt/sources.list"
apt_private=(-o APT::Sandbox::User=root -o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
             -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")

tree=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'luajit-*' | head -1)
fetch_source() {
    apt-get -q "${apt_private[@]}" update
    (cd "$out/src" && apt-get -q "${apt_private[@]}" source luajit)
}
if [ -z "$tree" ]; then
    step "fetching LuaJIT's source (apt-get source luajit)" fetch_source || exit 1
    tree=$(find "$out/src" -mindepth 1 -maxdepth 1 -type d -name 'luajit-*' | head -1)
fi
[ -n "$tree" ] || { echo "luajit-mingw: no LuaJIT source tree under $out/src" >&2; exit 1; }

# The build tools (minilua, buildvm) run here and must be 32-bit like the target.
step "building LuaJIT for Windows" make -C "$tree/src" -j "$TESMO_JOBS" libluajit.a HOST_CC="gcc -m32" \
    CROSS=i686-w64-mingw32- TARGET_SYS=Windows BUILDMODE=static TARGET_CFLAGS=-DLUA_BUILD_AS_DLL || exit 1
cp "$tree"/src/{lua.h,lauxlib.h,lualib.h,luaconf.h,luajit.h,lua.hpp} "$out/include/"
cp "$tree/src/libluajit.a" "$out/lib/"
echo "LuaJIT for Windows: $out/lib/libluajit.a"
