#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release archives of the committed sources (HEAD) into dist/:
#
#   tesmocpp-VERSION-linux-i386.tar.gz    the 32-bit Linux plug-in, tesmocpp.so
#   tesmocpp-VERSION-windows-x86.zip      the 32-bit Windows plug-in, tesmocpp.dll
#   tesmocpp-VERSION-tools-linux-x86_64.tar.gz   raw2png, rawscan, the runner, the host libraries
#   SHA256SUMS                            the archives' checksums
#
# each with a README, the project's LICENSE (MIT), a NOTICE (the third-party
# parts in it, with their licence texts as Debian ships them) and a SHA256SUMS
# of its files. Two runs from the same commit give the same bytes, wherever the
# clone is: the sources come from git archive, every time stamp is the
# commit's (SOURCE_DATE_EPOCH), entries are sorted with fixed owners and modes,
# and the binaries carry no build path.
#
#   scripts/release.sh
#   TESMO_RELEASE_BUILD=dir   build folder (default build/release)
#   TESMO_DIST=dir            output folder (default dist)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages "${BUILD_PACKAGES[@]}" git zip gcc-multilib g++-multilib libluajit-5.1-dev:i386 zlib1g-dev:i386 \
                g++-mingw-w64-i686 libz-mingw-w64-dev dpkg-dev xz-utils help2man

repo=$PWD
root=$(realpath -m "${TESMO_RELEASE_BUILD:-build/release}")
dist=$(realpath -m "${TESMO_DIST:-dist}")
commit=$(git rev-parse HEAD)
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "release.sh: the work tree has changes that are not committed; the archives hold commit ${commit:0:12} without them" >&2

export_sources() {
  rm -rf "$root"
  mkdir -p "$root/src"
  git archive --format=tar "$commit" | tar -x -C "$root/src"
}
step "exporting commit ${commit:0:12}" export_sources || exit 1

# build NAME [cmake options...]: configures and builds the plug-in and what it
# needs (the tools too on the native build), no tests or benchmarks.
build() {
  local name=$1
  shift
  cmake -S "$root/src" -B "$root/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESMO_TESTS=OFF -DTESMO_BENCH=OFF \
        -DTESMO_REPRODUCIBLE=ON "$@"
  cmake --build "$root/$name" -j "$TESMO_JOBS"
}
# stage NAME COMPONENT...: the stripped install of those components into stage/NAME.
stage() {
  local name=$1 component
  shift
  for component in "$@"; do
    cmake --install "$root/$name" --strip --component "$component" --prefix "$root/stage/$name"
  done
}
step "building the tools (x86-64 Linux)" build native || exit 1
step "building the 32-bit Linux plug-in" build i386 -DCMAKE_TOOLCHAIN_FILE="$root/src/cmake/toolchain-i386-linux.cmake" ||
  exit 1
step "building LuaJIT for Windows" scripts/luajit-mingw.sh "$repo/build/luajit-mingw" || exit 1
step "building the 32-bit Windows plug-in" build mingw -DCMAKE_TOOLCHAIN_FILE="$root/src/cmake/toolchain-i686-mingw32.cmake" \
  -DTESMO_LUAJIT_MINGW="$repo/build/luajit-mingw" || exit 1
version=$("$root/native/bin/tesmo" --version | awk '{ print $2 }')
step "installing" eval 'stage native tools plugin && stage i386 plugin && stage mingw plugin' || exit 1

# --- READMEs and NOTICEs ---------------------------------------------------

# The licence text of a Debian package as Debian ships it.
licence() {
  local package=$1 file
  file=$(realpath "/usr/share/doc/$package/copyright")
  printf '\n\n==== %s: %s (/usr/share/doc/%s/copyright)\n\n' "$2" "$(dpkg-query -W -f='${Package} ${Version}\n' "$package" | head -1)" "$package"
  cat "$file"
}

# notice TITLE "PART|PACKAGE|what it is" ...: a NOTICE naming each part, then their licence texts.
notice() {
  local title=$1 entry part package what
  shift
  echo "Third-party parts of $title"
  echo
  for entry in "$@"; do
    IFS='|' read -r part package what <<<"$entry"
    echo "- $part: $what"
  done
  for entry in "$@"; do
    IFS='|' read -r part package what <<<"$entry"
    licence "$package" "$part"
  done
}

elf_needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' '; }

readme_linux_i386() {
  cat <<EOF
tesmocpp $version for 32-bit x86 Linux

The tesmocpp plug-in for Tesmo: tesmop.cppmodule.imageFromHandle decodes raw
pixel bytes from a byte stream (1, 2, 4, 8, 24 or 32 bits per pixel) into an
RGB image. Built from commit $commit.

Where it goes: bin/ stands for the host's own folder, the one that holds
lua-vormet.so and that the host runs in. Copy bin/tesmocpp.so there; the
host's folder of IUP Lua modules, iuplua/, holding luaqin.so, is one level up:

    <host>/lua-vormet.so
    <host>/tesmocpp.so            <- this file
    <host>/../iuplua/luaqin.so

Imports:
    $(elf_needed "$root/stage/i386/bin/tesmocpp.so")
The first two are paths from the working directory, as the host loads them;
the plug-in has no SONAME and no RUNPATH. Entry points: init_plugin, luakor_init.
LICENSE is tesmocpp's own, MIT; NOTICE names the third-party parts built into
the plug-in; SHA256SUMS has the checksums of these files (sha256sum -c
SHA256SUMS).
EOF
}

readme_windows_x86() {
  local imports
  imports=$(i686-w64-mingw32-objdump -p "$root/stage/mingw/bin/tesmocpp.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | paste -sd' ')
  cat <<EOF
tesmocpp $version for 32-bit x86 Windows

The tesmocpp plug-in for Tesmo: tesmop.cppmodule.imageFromHandle decodes raw
pixel bytes from a byte stream (1, 2, 4, 8, 24 or 32 bits per pixel) into an
RGB image. Built from commit $commit with mingw-w64 (GCC 12, DWARF-2
exceptions, win32 threads).

Where it goes: bin/ stands for the host's own folder, the one that holds
lua-vormet.dll and luaqin.dll. Copy bin/tesmocpp.dll there.

Imports:
    $imports
The C and C++ run time are linked in; the exception unwinder is the one
lua-vormet.dll exports, so the host must be built with the same GCC. Entry points: init_plugin, luakor_init.
LICENSE is tesmocpp's own, MIT; NOTICE names the third-party parts built into
the plug-in; SHA256SUMS has the checksums of these files (sha256sum -c
SHA256SUMS).
EOF
}

readme_tools() {
  local lib=$root/stage/native/lib/tesmocpp
  cat <<EOF
tesmocpp $version tools for x86-64 Linux (Debian 12)

raw2png turns raw pixel dumps into PNG pictures; rawscan finds the layout of
the pictures in a dump; tesmo runs a Lua script with the plug-in loaded, as
the host does. Built from commit $commit.

Where it goes: anywhere; the commands find their files from their own folder.
Unpack and run bin/raw2png, or put bin/ on PATH, or copy the three folders
into a prefix such as ~/.local:

    bin/raw2png bin/rawscan bin/tesmo
    lib/tesmocpp/   lua-vormet.so luaqin.so (the host) and tesmocpp.so (the 64-bit plug-in)
    share/tesmocpp/tools/   the tools' scripts, and the finder's C declarations they load

    bin/raw2png --help
    bin/raw2png picture.raw picture.png --width 640 --height 480 --bpp 24

Imports, from the system (on Debian 12: apt-get install libluajit-5.1-2 zlib1g):
    lua-vormet.so: $(elf_needed "$lib/lua-vormet.so")
    luaqin.so: $(elf_needed "$lib/luaqin.so")
LICENSE is tesmocpp's own, MIT; NOTICE names the third-party parts built into
these files and those they use; SHA256SUMS has the checksums of these files
(sha256sum -c SHA256SUMS).
EOF
}

GCC_RUNTIME="GCC run time|libgcc-s1|the start-up code (crtbeginS.o, crtendS.o) and the C++ library's inline code from its headers, under the GCC Runtime Library Exception"
GLIBC="GNU C Library|libc6|the start-up code of a shared object (crti.o, crtn.o)"
LUAJIT_HEADERS="LuaJIT|libluajit-5.1-dev|the Lua API's headers (lua.h, lauxlib.h, luaconf.h) that the plug-in compiles against; the Lua code itself is the host's"

# pack NAME FOLDER: README, NOTICE and SHA256SUMS in FOLDER, which becomes NAME.
pack_folder() {
  local folder=$1
  (cd "$folder" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum >SHA256SUMS)
  find "$folder" -type d -exec chmod 755 {} +
  find "$folder" -type f -exec chmod 644 {} +
  find "$folder" -type f -path '*/bin/*' ! -name '*.dll' ! -name '*.so' -exec chmod 755 {} +
  find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}
tarball() {
  local name=$1
  (cd "$root/dist-tree" && tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
     --format=gnu -cf - "$name" | gzip -9n >"$root/dist/$name.tar.gz")
}
zipball() {
  local name=$1
  # Zip stores local times: UTC, and no extra fields (owners, other times).
  (cd "$root/dist-tree" && find "$name" | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$root/dist/$name.zip")
}

make_archives() {
  local tree=$root/dist-tree base=tesmocpp-$version
  rm -rf "$tree" "$root/dist"
  mkdir -p "$tree" "$root/dist"

  local linux=$tree/$base-linux-i386
  mkdir -p "$linux/bin"
  cp "$root/stage/i386/bin/tesmocpp.so" "$linux/bin/"
  readme_linux_i386 >"$linux/README"
  notice "tesmocpp.so (32-bit Linux)" "$GCC_RUNTIME" "$GLIBC" "$LUAJIT_HEADERS" >"$linux/NOTICE"
  cp "$root/src/LICENSE" "$linux/LICENSE"
  pack_folder "$linux"
  tarball "$base-linux-i386"

  local windows=$tree/$base-windows-x86
  mkdir -p "$windows/bin"
  cp "$root/stage/mingw/bin/tesmocpp.dll" "$windows/bin/"
  readme_windows_x86 | sed 's/$/\r/' >"$windows/README.txt"
  notice "tesmocpp.dll (32-bit Windows)" \
    "GCC run time|gcc-mingw-w64-base|libgcc and the C++ library (libstdc++), linked in whole, under the GCC Runtime Library Exception" \
    "mingw-w64 run time|mingw-w64-i686-dev|the start-up code of a DLL and the imports of KERNEL32.dll and msvcrt.dll" \
    "$LUAJIT_HEADERS" | sed 's/$/\r/' >"$windows/NOTICE.txt"
  sed 's/$/\r/' "$root/src/LICENSE" >"$windows/LICENSE.txt"
  pack_folder "$windows"
  zipball "$base-windows-x86"

  local tools=$tree/$base-tools-linux-x86_64
  mkdir -p "$tools"
  cp -r "$root/stage/native/." "$tools/"
  readme_tools >"$tools/README"
  notice "the tesmocpp tools (x86-64 Linux)" "$GCC_RUNTIME" "$GLIBC" \
    "LuaJIT|libluajit-5.1-2|the Lua run time of lua-vormet.so, loaded from the system (libluajit-5.1.so.2)" \
    "zlib|zlib1g|the PNG writer's deflate in luaqin.so, loaded from the system (libz.so.1)" >"$tools/NOTICE"
  cp "$root/src/LICENSE" "$tools/LICENSE"
  pack_folder "$tools"
  tarball "$base-tools-linux-x86_64"

  (cd "$root/dist" && sha256sum -- * >SHA256SUMS)
}
step "packing the archives" make_archives || exit 1

rm -rf "$dist"
mkdir -p "$(dirname "$dist")"
cp -r "$root/dist" "$dist"
echo "The archives of tesmocpp $version (commit ${commit:0:12}) are in ${dist#"$repo"/}/:"
(cd "$dist" && ls -1 | sed 's/^/    /')
