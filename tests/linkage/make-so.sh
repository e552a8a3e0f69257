#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Links a stand-in of the native Linux plug-in from a list of facts
# (linked-so.txt's form), with the system's compiler and linker:
#
#   tests/linkage/make-so.sh FACTS DIR
#
# DIR/bin gets tesmocpp.so, which defines the exports and refers to the
# imports, and the host's lua-vormet.so and luaqin.so, stubs that define the
# host's names. The run time's names bind to the system's libraries, with
# their versions; a name both there and in a stub binds to the stub.
set -euo pipefail
facts=$1 dir=$2
mkdir -p "$dir/bin" "$dir/src"

# stub LIBRARY NAME...: a library defining each NAME.
stub() {
    local library=$1 i=0 name
    shift
    for name in "$@"; do echo "char stub_$i[1] __asm__(\"$name\");"; i=$((i + 1)); done >"$dir/src/$library.c"
    cc -shared -fPIC -Wl,-soname,"$library.so" "$dir/src/$library.c" -o "$dir/bin/$library.so"
}
stub lua-vormet $(awk '$1 == "host" && $2 != "imlua_checkimage" { print $2 }' "$facts")
stub luaqin $(awk '$1 == "host" && $2 == "imlua_checkimage" { print $2 }' "$facts")

awk '
$1 == "host" || $1 == "runtime" { printf "extern char import_%d __asm__(\"%s\");\n", n, $2; refs = refs sprintf("&import_%d, ", n); n++ }
$1 == "export" && $2 == "data" { printf "char export_%d[4] __asm__(\"%s\");\n", n++, $3 }
$1 == "export" && $2 == "code" { printf "void export_%d(void) __asm__(\"%s\");\nvoid export_%d(void) {}\n", n, $3, n; n++ }
$1 == "export" && $2 == "weak" { printf "__attribute__((weak)) void export_%d(void) __asm__(\"%s\");\n__attribute__((weak)) void export_%d(void) {}\n", n, $3, n; n++ }
END { print "__attribute__((used)) static void* const imports[] = {" refs "};" }
' "$facts" >"$dir/src/tesmocpp.c"
# Linked as g++ links the plug-in: libstdc++, libgcc_s, libc after the host,
# each named whether or not a stub takes its names, as the plug-in's own
# start files need libc.
c++ -x c -shared -fPIC "$dir/src/tesmocpp.c" -x none -L"$dir/bin" -Wl,--no-as-needed -l:lua-vormet.so -l:luaqin.so \
    -Wl,-rpath,'$ORIGIN' -lstdc++ -lgcc_s -o "$dir/bin/tesmocpp.so"
