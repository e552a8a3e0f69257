#!/usr/bin/env bash
# Compiles the plug-in's one source file for 32-bit x86 Mac OS X 10.6 with
# Debian's clang, into build/macos-object/bin/tesmocpp.o, for the linkage
# check (scripts/check-linkage.sh build/macos-object). Without an Apple SDK or
# an i386 Mach-O linker this is the part of the Mac OS X deliverable that can
# be kept right here: what it imports and what it exports.
#
# The target needs C and C++ headers: glibc's serve for the C library (the
# darwin target predefines macros glibc uses for its own ends, and its off_t
# is 64-bit), libstdc++'s, with its 32-bit configuration, for <exception>
# and <typeinfo>. One line a step; the output is in build/logs/macos-object.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib-apt.sh
ensure_packages clang llvm g++-multilib libluajit-5.1-dev

out=build/macos-object/bin
mkdir -p "$out"
cxx_version=$(g++ -dumpversion | cut -d. -f1)
clang_resource=$(clang -print-resource-dir)
step "compiling the plug-in for 32-bit x86 Mac OS X 10.6" clang++ -target i386-apple-macos10.6 -std=c++17 -O2 -g -fPIC -Wall -Wextra -Werror \
    -stdlib=libstdc++ -nostdinc++ -nostdlibinc \
    -isystem "/usr/include/c++/$cxx_version" -isystem "/usr/include/x86_64-linux-gnu/c++/$cxx_version/32" \
    -isystem "$clang_resource/include" -isystem /usr/include/x86_64-linux-gnu -isystem /usr/include \
    -U__nonnull -U__nullable -U__null_unspecified -D_FILE_OFFSET_BITS=64 \
    -Iinclude -isystem /usr/include/luajit-2.1 \
    -c src/plugin-tesmocpp.cc -o "$out/tesmocpp.o" || exit 1
echo "$out/tesmocpp.o"
