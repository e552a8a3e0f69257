#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Links a stand-in of the Windows plug-in from a list of facts
# (linked-dll.txt's form), with mingw-w64:
#
#   tests/linkage/make-dll.sh FACTS DIR
#
# DIR/bin gets tesmocpp.dll, which exports the names of the list and refers
# to its imports, and lua-vormet.dll and luaqin.dll, stubs that export the
# names the list takes from them. msvcrt.dll's names come from the system's
# import library.
set -euo pipefail
facts=$1 dir=$2
cc=i686-w64-mingw32-gcc
mkdir -p "$dir/bin" "$dir/src"

# A symbol of this target carries a leading underscore that the DLL's tables
# leave out: the labels give each one the list's name with it. Every module
# exports its global symbols, as the plug-in is linked.
for library in lua-vormet luaqin; do
    awk -v dll="$library.dll" '$1 == "import" && $2 == dll {
        printf "void stub_%d(void) __asm__(\"_%s\");\nvoid stub_%d(void) {}\n", n, $3, n; n++ }' \
        "$facts" >"$dir/src/$library.c"
    "$cc" -shared -Wl,--export-all-symbols "$dir/src/$library.c" -o "$dir/bin/$library.dll" -Wl,--out-implib,"$dir/src/lib$library.a"
done

awk '
$1 == "import" { printf "extern void import_%d(void) __asm__(\"_%s\");\n", n, $3; refs = refs sprintf("(void*)import_%d, ", n); n++ }
$1 == "export" { printf "void export_%d(void) __asm__(\"_%s\");\nvoid export_%d(void) {}\n", n, $2, n; n++ }
END { print "__attribute__((used)) static void* const imports[] = {" refs "};" }
' "$facts" >"$dir/src/tesmocpp.c"
"$cc" -shared -Wl,--export-all-symbols "$dir/src/tesmocpp.c" -L"$dir/src" -llua-vormet -lluaqin -o "$dir/bin/tesmocpp.dll"
